#pragma once
// The JSON tokens of the user-data file, one at a time, from the JSON library's tokenizer.
// The reader pulls them as it walks the records, so memory stays flat for any file size,
// and each token knows its place in the input for the reader's error texts.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tavirin::user_data_json {

// Nesting deeper than this is refused: no record of the file needs more than five levels,
// and skipping an unknown value recurses once per level.
inline constexpr std::size_t max_depth = 128;

enum class Tok : std::uint8_t {
    BeginObject,
    EndObject,
    BeginArray,
    EndArray,
    Colon,
    Comma,
    String,
    Unsigned,
    Signed,  // a negative integer
    Float,   // also an integer beyond 64 bits; raw() has its digits
    True,
    False,
    Null,
    End,
    Error,  // error_message() says what, error_end() where
};

class Lexer {
public:
    explicit Lexer(std::string_view input);
    ~Lexer();

    // The next token, read once and kept until take().
    Tok peek();
    void take() { peeked_ = false; }

    // Of the peeked token: where it begins and ends, its text as written, and its value.
    std::size_t start() const { return start_; }
    std::size_t end() const { return end_; }
    std::string_view raw() const { return input_.substr(start_, end_ - start_); }
    std::string& string();
    std::uint64_t unsigned_value() const;
    std::int64_t signed_value() const;
    double float_value() const;

    // For Error: the message as this file's readers show it, and the offset just past the
    // byte where reading stopped.
    const std::string& error_message() const { return error_message_; }
    std::size_t error_end() const { return error_end_; }

    std::string_view input() const { return input_; }

private:
    struct Impl;

    void describe_lexical_error(std::string_view complaint, std::size_t position);

    std::string_view input_;
    std::unique_ptr<Impl> impl_;
    bool peeked_ = false;
    Tok tok_ = Tok::End;
    std::size_t start_ = 0;
    std::size_t end_ = 0;
    std::string error_message_;
    std::size_t error_end_ = 0;
};

// The line (from 1) and the column (bytes from 1, 0 at the start of a line) after `end` bytes.
struct Location {
    std::size_t line = 1;
    std::size_t column = 0;
};
Location locate(std::string_view input, std::size_t end);

}  // namespace tavirin::user_data_json
