/*
 * Turns a whole JSON text into a vector of tokens in one pass. The library's parser pulls bytes
 * through a TrackingIterator and calls the Handler for keys, values and brackets; the iterator
 * writes its position into the Handler, which gives the tokens their end offsets. Commas and
 * colons make no token, so places are worked out from the end of the previous token. The list
 * closes with End after a good parse, or with Error, whose text is the message, after a failed
 * one; locate() turns an end offset into line and column.
 */
#include "core/user_data_tokens.hpp"

#include <algorithm>
#include <iterator>
#include <nlohmann/json.hpp>

namespace tavirin::user_data_json {

namespace {

// A pointer that records how far the parser has read, so that each event knows its place.
class TrackingIterator {
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    // Copies of the iterator share `reached`, so whichever one the parser advances updates the
    // same position.
    TrackingIterator(const char* p, const char** reached) : p_(p), reached_(reached) {}

    reference operator*() const { return *p_; }
    TrackingIterator& operator++() {
        *reached_ = ++p_;
        return *this;
    }
    TrackingIterator operator++(int) {
        TrackingIterator old = *this;
        ++*this;
        return old;
    }
    friend bool operator==(const TrackingIterator& a, const TrackingIterator& b) {
        return a.p_ == b.p_;
    }

private:
    const char* p_;
    const char** reached_;
};

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// The library calls these methods in document order; false from one of them stops the parse.
class Handler {
public:
    Handler(std::string_view input, std::vector<Token>& out)
        : input_(input), reached_(input.data()), out_(out) {}

    // The iterators write through this address, so the Handler must stay where it is during the
    // parse.
    const char** reached() { return &reached_; }

    bool null() {
        push(TokenKind::Null);
        return true;
    }
    bool boolean(bool value) {
        push(TokenKind::Bool).b = value;
        return true;
    }
    bool number_unsigned(std::uint64_t value) {
        push_number(TokenKind::Unsigned).u = value;
        return true;
    }
    bool number_integer(std::int64_t value) {
        push_number(TokenKind::Signed).i = value;
        return true;
    }
    bool number_float(double value, const std::string& raw) {
        Token& token = push_number(TokenKind::Float);
        token.f = value;
        // Integers beyond 64 bits arrive as floats too; the raw text keeps their digits.
        token.text = raw;
        return true;
    }
    bool string(std::string& value) {
        push(TokenKind::String).text = std::move(value);
        return true;
    }
    // JSON text has no binary values; the library's interface asks for the method.
    bool binary(nlohmann::json::binary_t&) { return false; }
    bool key(std::string& value) {
        push(TokenKind::Key).text = std::move(value);
        return true;
    }
    bool start_object(std::size_t) { return open(TokenKind::BeginObject, 'o'); }
    bool end_object() { return close(TokenKind::EndObject); }
    bool start_array(std::size_t) { return open(TokenKind::BeginArray, 'a'); }
    bool end_array() { return close(TokenKind::EndArray); }

    bool parse_error(std::size_t position, const std::string&,
                     const nlohmann::detail::exception& ex) {
        describe_error(position, ex.what());
        return false;
    }

    // Only after success: a failed parse has already put its Error token last.
    void finish() { push(TokenKind::End); }

private:
    std::size_t offset() const { return static_cast<std::size_t>(reached_ - input_.data()); }

    // The reference lasts only until the next push, which may move the vector's storage. `end` is
    // right for brackets, strings and literals, as the parser has read just past them; numbers are
    // corrected in push_number().
    Token& push(TokenKind kind) {
        Token& token = out_.emplace_back();
        token.kind = kind;
        token.end = offset();
        return token;
    }

    // The parser reads one byte past a number to see where it ends, so the end is found in
    // the input: the number starts after the previous token (and its separator).
    Token& push_number(TokenKind kind) {
        // In `[12, 3]` the comma has been read when 12 is reported, but the scan from the bracket
        // ends at offset 3. For the 3 it starts there and passes the comma and the blank.
        std::size_t k = token_start(true);
        auto digits = [&] {
            while (k < input_.size() && is_digit(input_[k])) ++k;
        };
        if (k < input_.size() && input_[k] == '-') ++k;
        if (k < input_.size() && input_[k] == '0') {
            // JSON allows no digit after a leading zero, so the number ends here; describe_error()
            // words the error for `01`.
            ++k;
        } else {
            digits();
        }
        if (k + 1 < input_.size() && input_[k] == '.' && is_digit(input_[k + 1])) {
            ++k;
            digits();
        }
        if (k < input_.size() && (input_[k] == 'e' || input_[k] == 'E')) {
            ++k;
            if (k < input_.size() && (input_[k] == '+' || input_[k] == '-')) ++k;
            digits();
        }
        Token& token = push(kind);
        // Must be exact: token_start() looks for the next token from here.
        token.end = k;
        return token;
    }

    bool open(TokenKind kind, char container) {
        // The check comes before the push, so max_depth containers may be open and one more is
        // refused.
        if (containers_.size() >= max_depth) {
            error("recursion limit exceeded", offset());
            return false;
        }
        containers_.push_back(container);
        push(kind);
        return true;
    }

    bool close(TokenKind kind) {
        // The parser reports a close only for a container it has opened, so the stack is not
        // empty.
        containers_.pop_back();
        push(kind);
        return true;
    }

    void error(std::string message, std::size_t end) {
        Token& token = push(TokenKind::Error);
        token.text = std::move(message);
        // Callers may pass start + 1 at the end of the input; the place is kept inside it.
        token.end = std::min(end, input_.size());
    }

    // The parser's message names the place in its grammar ("while parsing object key") and,
    // for a token it could not read, the tokenizer's complaint; they are turned into the
    // messages this file's readers have always shown. Places are found in the input itself:
    // the parser's own idea of its last token is not kept for brackets and separators.
    void describe_error(std::size_t position, std::string_view what) {
        std::string_view context;
        if (auto at = what.find("while parsing "); at != std::string_view::npos) {
            // 14 is the length of "while parsing ". From "... while parsing object key -
            // unexpected ..." this and the next step leave "object key", and `detail` below takes
            // what follows the dash.
            context = what.substr(at + 14);
            context = context.substr(0, context.find(" - "));
        }
        const auto dash = what.find(" - ");
        const std::string_view detail =
            dash == std::string_view::npos ? what : what.substr(dash + 3);
        // The library adds this text only when the tokenizer itself failed, not for a good token
        // in the wrong place.
        const bool lexical = detail.find("; last read: '") != std::string_view::npos;

        if (what.find("number overflow") != std::string_view::npos) {
            return error("number out of range", position);
        }
        // Right after an opening bracket there is no separator to step over.
        const bool after_open = !out_.empty() && (out_.back().kind == TokenKind::BeginObject ||
                                                  out_.back().kind == TokenKind::BeginArray);
        // A key or a value comes after the separator that the parser has already taken.
        const bool after_separator =
            (context == "object key" || context == "value") && !after_open && !containers_.empty();
        const std::size_t start = token_start(after_separator);
        const bool eof = start >= input_.size();
        const char found = eof ? 0 : input_[start];

        if (context == "value" &&
            detail.find("; expected end of input") != std::string_view::npos) {
            return error("trailing characters", start + 1);
        }
        if (!eof && start > 0 && is_digit(found) && is_digit(input_[start - 1])) {
            return error("invalid number", start + 1);  // a zero followed by a digit
        }
        if (context == "object key") {
            if (eof)
                return error(
                    after_open ? "EOF while parsing an object" : "EOF while parsing a value",
                    start);
            // A key that starts with a quote can only have failed inside its string.
            if (found == '"') return lexical_error(detail, position);
            // The parser refuses `}` in place of a key only after a comma, as in `{"a":1,}`.
            return error(found == '}' ? "trailing comma" : "key must be a string", start + 1);
        }
        if (context == "object separator") {
            return error(eof ? "EOF while parsing an object" : "expected `:`", start + 1);
        }
        if (context == "object") {
            return error(eof ? "EOF while parsing an object" : "expected `,` or `}`", start + 1);
        }
        if (context == "array") {
            return error(eof ? "EOF while parsing a list" : "expected `,` or `]`", start + 1);
        }
        // A value was expected.
        if (eof) {
            // `[` alone is an unfinished list; after `[1,` a value is missing.
            const bool list = !containers_.empty() && containers_.back() == 'a' && after_open;
            return error(list ? "EOF while parsing a list" : "EOF while parsing a value", start);
        }
        if (lexical) return lexical_error(detail, position, start);
        // This is `[1,]`: a `]` right after `[` would have closed a good empty list.
        if (found == ']' && !containers_.empty() && containers_.back() == 'a') {
            return error("trailing comma", start + 1);
        }
        return error("expected value", start + 1);
    }

    void lexical_error(std::string_view detail, std::size_t position, std::size_t start = 0) {
        // The tokenizer counts its attempt to read past the end, so only there can position exceed
        // the size.
        const bool at_eof = position > input_.size();
        const std::size_t end = std::min(position, input_.size());
        if (starts_with(detail, "invalid string: missing closing quote")) {
            return error("EOF while parsing a string", input_.size());
        }
        if (starts_with(detail, "invalid string: control character")) {
            return error("control character (\\u0000-\\u001F) found while parsing a string", end);
        }
        if (starts_with(detail, "invalid string: '\\u'")) {
            return error(at_eof ? "EOF while parsing a string" : "invalid escape", end);
        }
        if (starts_with(detail, "invalid string: forbidden character")) {
            return error("invalid escape", end);
        }
        // Tested before the shorter prefix, which matches it too.
        if (starts_with(detail, "invalid string: surrogate U+DC00")) {
            return error("lone leading surrogate in hex escape", end);
        }
        if (starts_with(detail, "invalid string: surrogate")) {
            // After a leading surrogate either no escape follows, or one that is no trailing
            // surrogate.
            const bool second_escape = end >= 6 && input_.substr(end - 6, 2) == "\\u";
            if (second_escape) return error("lone leading surrogate in hex escape", end);
            // The byte read last belongs to no surrogate, so the place is one byte earlier.
            return error(at_eof ? "EOF while parsing a string" : "unexpected end of hex escape",
                         end - 1);
        }
        if (starts_with(detail, "invalid string: ill-formed UTF-8")) {
            return error("invalid unicode code point", end);
        }
        if (at_eof) return error("EOF while parsing a value", input_.size());
        if (starts_with(detail, "invalid number")) return error("invalid number", end);
        // A byte that cannot start a token gets this complaint as well, so the first letter
        // decides.
        if (starts_with(detail, "invalid literal") &&
            (input_[start] == 't' || input_[start] == 'f' || input_[start] == 'n')) {
            return error("expected ident", end);
        }
        return error("expected value", start + 1);
    }

    // The first byte of the token after the last one the parser reported.
    std::size_t token_start(bool after_separator) const {
        std::size_t k = out_.empty() ? 0 : out_.back().end;
        while (k < input_.size() && is_blank(input_[k])) ++k;
        // At most one separator is passed; a second one is left as the token found, so `[1,,2]` is
        // reported at its second comma.
        if (after_separator && k < input_.size() && (input_[k] == ',' || input_[k] == ':')) {
            ++k;
            while (k < input_.size() && is_blank(input_[k])) ++k;
        }
        return k;
    }

    std::string_view input_;
    const char* reached_;
    std::vector<Token>& out_;
    std::string containers_;
};

}  // namespace

std::vector<Token> tokenize(std::string_view input) {
    std::vector<Token> tokens;
    // A guess of one token per eight bytes to save regrowth; it does not limit the count.
    tokens.reserve(input.size() / 8 + 4);
    Handler handler(input, tokens);
    TrackingIterator first(input.data(), handler.reached());
    TrackingIterator last(input.data() + input.size(), handler.reached());
    if (nlohmann::json::sax_parse(first, last, &handler)) handler.finish();
    return tokens;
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
    // Counts bytes since the last line break: 0 if `end` is just after one.
    location.column = end - line_start;
    return location;
}

}  // namespace tavirin::user_data_json
