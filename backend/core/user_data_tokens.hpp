#pragma once
// The JSON of the user-data file as a flat list of tokens, read with the JSON library's event
// parser. Each token knows the byte offset where it ends, so that a reader error can name its
// line and column. The list ends with End, or with Error where the text stopped being JSON;
// the reader meets an Error only when it gets that far, so that an earlier fault of the
// document's shape is reported first, as a streaming reader would.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavirin::user_data_json {

// Nesting deeper than this is refused: no record of the file needs more than five levels.
inline constexpr std::size_t max_depth = 128;

enum class TokenKind : std::uint8_t {
    Null,
    Bool,
    Unsigned,  // u
    Signed,    // i: a negative integer
    Float,     // f, text: the number as written (also integers beyond 64 bits)
    String,    // text
    Key,       // text
    BeginObject,
    EndObject,
    BeginArray,
    EndArray,
    End,
    Error,  // text: the message
};

struct Token {
    TokenKind kind;
    bool b = false;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
    std::string text;
    // The offset just past the token; for Error, just past the byte where reading stopped.
    std::size_t end = 0;
};

std::vector<Token> tokenize(std::string_view input);

// The line (from 1) and the column (bytes from 1, 0 at the start of a line) after `end` bytes.
struct Location {
    std::size_t line = 1;
    std::size_t column = 0;
};
Location locate(std::string_view input, std::size_t end);

}  // namespace tavirin::user_data_json
