/*
 * Turns JSON text into tokens with the JSON library's tokenizer, and the tokenizer's complaints
 * into messages with a place. peek() scans one token, notes its start and end and keeps it until
 * take(), so the value getters speak of the token last peeked. An error token leaves its message
 * and offset in the lexer, and locate() turns such an offset into a line and column.
 */
#include "core/user_data_lexer.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace tavirin::user_data_json {

namespace {

using Adapter = nlohmann::detail::iterator_input_adapter<const char*>;
using JsonLexer = nlohmann::detail::lexer<nlohmann::json, Adapter>;
using TokenType = JsonLexer::token_type;

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// Tokens with no counterpart, the tokenizer's own error among them, become Tok::Error.
Tok from_library(TokenType type) {
    switch (type) {
        case TokenType::begin_object:
            return Tok::BeginObject;
        case TokenType::end_object:
            return Tok::EndObject;
        case TokenType::begin_array:
            return Tok::BeginArray;
        case TokenType::end_array:
            return Tok::EndArray;
        case TokenType::name_separator:
            return Tok::Colon;
        case TokenType::value_separator:
            return Tok::Comma;
        case TokenType::value_string:
            return Tok::String;
        case TokenType::value_unsigned:
            return Tok::Unsigned;
        case TokenType::value_integer:
            return Tok::Signed;
        case TokenType::value_float:
            return Tok::Float;
        case TokenType::literal_true:
            return Tok::True;
        case TokenType::literal_false:
            return Tok::False;
        case TokenType::literal_null:
            return Tok::Null;
        case TokenType::end_of_input:
            return Tok::End;
        default:
            return Tok::Error;
    }
}

}  // namespace

struct Lexer::Impl {
    explicit Impl(std::string_view input)
        : lexer(nlohmann::detail::input_adapter(input.data(), input.data() + input.size())) {}
    JsonLexer lexer;
};

Lexer::Lexer(std::string_view input) : input_(input), impl_(std::make_unique<Impl>(input)) {}

Lexer::~Lexer() = default;

Tok Lexer::peek() {
    // A second peek() must not scan again: the tokenizer would move on and the kept token would be
    // lost.
    if (peeked_) return tok_;
    peeked_ = true;
    // Only white space lies between two tokens.
    std::size_t k = end_;
    while (k < input_.size() && is_blank(input_[k])) ++k;
    start_ = k;
    tok_ = from_library(impl_->lexer.scan());
    const std::size_t position = impl_->lexer.get_position().chars_read_total;
    // At the end of the input the tokenizer counts one read too many, so position can be
    // input_.size() + 1; end_ stays inside the input.
    end_ = std::min(position, input_.size());
    if (tok_ == Tok::Error) describe_lexical_error(impl_->lexer.get_error_message(), position);
    return tok_;
}

std::string& Lexer::string() {
    // The tokenizer's own buffer: the next scan overwrites it, so copy, move or use it before
    // peeking at another token.
    return impl_->lexer.get_string();
}
std::uint64_t Lexer::unsigned_value() const {
    return impl_->lexer.get_number_unsigned();
}
std::int64_t Lexer::signed_value() const {
    return impl_->lexer.get_number_integer();
}
double Lexer::float_value() const {
    return impl_->lexer.get_number_float();
}

// The tokenizer's complaints, in the words this file's readers have always used.
void Lexer::describe_lexical_error(std::string_view complaint, std::size_t position) {
    // Needs the uncut position: a count beyond the size means the tokenizer wanted a byte after
    // the last one.
    const bool at_eof = position > input_.size();
    std::size_t end = std::min(position, input_.size());
    auto say = [&](const char* message, std::size_t where) {
        error_message_ = message;
        error_end_ = where;
    };
    if (starts_with(complaint, "invalid string: missing closing quote")) {
        return say("EOF while parsing a string", input_.size());
    }
    if (starts_with(complaint, "invalid string: control character")) {
        return say("control character (\\u0000-\\u001F) found while parsing a string", end);
    }
    if (starts_with(complaint, "invalid string: '\\u'")) {
        return say(at_eof ? "EOF while parsing a string" : "invalid escape", end);
    }
    if (starts_with(complaint, "invalid string: forbidden character")) {
        return say("invalid escape", end);
    }
    // Goes before the shorter prefix below, which would match this complaint too.
    if (starts_with(complaint, "invalid string: surrogate U+DC00")) {
        return say("lone leading surrogate in hex escape", end);
    }
    if (starts_with(complaint, "invalid string: surrogate")) {
        // After a leading surrogate came either no escape, or one that is no trailing surrogate.
        if (end >= 6 && input_.substr(end - 6, 2) == "\\u") {
            return say("lone leading surrogate in hex escape", end);
        }
        return say(at_eof ? "EOF while parsing a string" : "unexpected end of hex escape", end - 1);
    }
    if (starts_with(complaint, "invalid string: ill-formed UTF-8")) {
        return say("invalid unicode code point", end);
    }
    // Complaints about strings have returned by now, so this is a cut-off literal or number such
    // as `tru`.
    if (at_eof) return say("EOF while parsing a value", input_.size());
    if (starts_with(complaint, "invalid number")) return say("invalid number", end);
    const char first = start_ < input_.size() ? input_[start_] : 0;
    // The tokenizer also calls a byte that cannot start a token an invalid literal; the first
    // letter tells a misspelt `true` from such a byte.
    if (starts_with(complaint, "invalid literal") &&
        (first == 't' || first == 'f' || first == 'n')) {
        return say("expected ident", end);
    }
    say("expected value", start_ + 1);
}

Location locate(std::string_view input, std::size_t end) {
    end = std::min(end, input.size());
    Location location;
    std::size_t line_start = 0;
    for (std::size_t k = 0; k < end; ++k) {
        if (input[k] == '\n') {
            ++location.line;
            line_start = k + 1;
        }
    }
    location.column = end - line_start;
    return location;
}

}  // namespace tavirin::user_data_json
