/*
 * Pulls tokens from a lexer, checks them against the JSON grammar, and turns values into C++
 * fields or into one error with a line and column. A value reader peeks at a token, judges it, and
 * takes it only once accepted, so an error can still quote it and its offsets. A container is
 * opened with enter, then next_key or next_element is called in a loop with the caller's `first`
 * flag until the close is reported. The steps share the lexer, the stack of open containers and a
 * single error slot. Callers must stop at the first false, because a later failure overwrites the
 * recorded one.
 */
#include "core/user_data_walker.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "core/user_data_time.hpp"

namespace tavirin::user_data_json {

namespace {

// The shortest text that reads back as the same double: plain digits with a fraction while
// the decimal point falls within 16 digits of the first, else "1.5e19"-style.
std::string float_text(double value) {
    if (!std::isfinite(value)) return std::isnan(value) ? "NaN" : value > 0 ? "inf" : "-inf";
    char buf[64];
    auto [sci_end, sci_ec] =
        std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string sci(buf, sci_ec == std::errc() ? sci_end : buf);
    const size_t e = sci.find('e');
    // The exponent is written with a sign and at least two digits, as in "1.5e+19" or "1e-07";
    // atoi reads both forms.
    const int exponent = std::atoi(sci.c_str() + e + 1);
    // exponent + 1 is where the decimal point falls: 1e15 gives 16 and is printed in full, 1e16
    // gives 17 and is not. At the small end 1e-5 gives -4 and becomes "0.00001", while 1e-6 gives
    // -5 and keeps its exponent.
    if (exponent + 1 > -5 && exponent + 1 <= 16) {
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
        std::string text(buf, ec == std::errc() ? end : buf);
        // Fixed notation prints 3.0 as "3"; the suffix keeps it from looking like an integer in
        // the message.
        if (text.find('.') == std::string::npos) text += ".0";
        return text;
    }
    // Rebuilding the exponent from the int drops the plus sign and the leading zero: "1e-07"
    // becomes "1e-7".
    return sci.substr(0, e) + "e" + std::to_string(exponent);
}

// What was found, as the type errors name it.
std::string describe(Tok tok, Lexer& lex) {
    switch (tok) {
        case Tok::Null:
            return "null";
        case Tok::True:
            return "boolean `true`";
        case Tok::False:
            return "boolean `false`";
        case Tok::Unsigned:
            return "integer `" + std::to_string(lex.unsigned_value()) + "`";
        case Tok::Signed:
            return "integer `" + std::to_string(lex.signed_value()) + "`";
        case Tok::Float:
            return "floating point `" + float_text(lex.float_value()) + "`";
        case Tok::String:
            return "string " + debug_quote(lex.string());
        case Tok::BeginObject:
            return "map";
        case Tok::BeginArray:
            return "sequence";
        default:
            return "end of input";
    }
}

}  // namespace

// "`A` or `B`", "one of `A`, `B`, `C`"
std::string expected_names(std::span<const std::string_view> names) {
    std::string out = names.size() > 2 ? "one of " : "";
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out.append(names.size() > 2 ? ", " : " or ");
        out.push_back('`');
        out.append(names[i]);
        out.push_back('`');
    }
    return out;
}

// The index is more than a lookup result: Walker::variant casts it straight to the enum, so a
// names array must list its names in the order of the enumerator values, starting at 0.
std::optional<size_t> find_name(std::span<const std::string_view> names, std::string_view name) {
    for (size_t i = 0; i < names.size(); ++i) {
        if (names[i] == name) return i;
    }
    return std::nullopt;
}

Walker::Walker(std::string_view input) : lex_(input) {}

UserDataError Walker::error() const {
    // Only the byte offset is stored on failure; line and column are worked out here. The result
    // has meaning only after a step has returned false.
    Location at = locate(lex_.input(), error_end_);
    return UserDataError{error_message_, at.line, at.column};
}

bool Walker::at_end() {
    const Tok tok = lex_.peek();
    if (tok == Tok::End) return true;
    // Offsets in errors lie just past the byte they blame, so start + 1 points at the first byte
    // of the token.
    return fail("trailing characters", lex_.start() + 1);
}

// Returns false so that a caller can write `return fail(...)`. The message must not be empty:
// skip_value and sequence take an empty message as the sign that no error occurred.
bool Walker::fail(std::string message, size_t end) {
    error_message_ = std::move(message);
    error_end_ = end;
    return false;
}

bool Walker::fail_lexical() {
    return fail(lex_.error_message(), lex_.error_end());
}

bool Walker::eof(const char* message) {
    return fail(message, lex_.input().size());
}

// Where a separator or a closing bracket belongs, something else came.
bool Walker::unexpected(Tok tok, const char* expected, const char* at_eof) {
    if (tok == Tok::End) return eof(at_eof);
    const size_t start = lex_.start();
    const std::string_view input = lex_.input();
    // Two adjacent digits mean that no white space separated the numbers: `[01]` is "invalid
    // number" at the 1, while `[0 1]` gets the plain `expected` text.
    auto digit = [&](size_t k) { return k < input.size() && input[k] >= '0' && input[k] <= '9'; };
    // A zero followed by more digits reads as the number 0 and then another number.
    if (start > 0 && digit(start) && digit(start - 1)) return fail("invalid number", start + 1);
    return fail(expected, start + 1);
}

bool Walker::value(Tok& tok) {
    if (!value_token(tok)) return false;
    // The range test sits here and not in value_token, because skip_value and u128 call
    // value_token directly and must let such numbers through.
    if (tok == Tok::Float && !std::isfinite(lex_.float_value())) {
        return fail("number out of range", lex_.end());
    }
    return true;
}

// The first token of a value as the lexer gives it.
bool Walker::value_token(Tok& tok) {
    tok = lex_.peek();
    switch (tok) {
        case Tok::End:
            return eof("EOF while parsing a value");
        case Tok::Error:
            return fail_lexical();
        case Tok::EndObject:
        case Tok::EndArray:
        case Tok::Comma:
        case Tok::Colon:
            // This also catches a leading comma: for `[,1]` next_element lets the first token pass
            // unchecked, and the comma is refused here.
            return fail("expected value", lex_.start() + 1);
        default:
            return true;
    }
}

bool Walker::invalid_type(Tok tok, std::string_view expected) {
    return fail("invalid type: " + describe(tok, lex_) + ", expected " + std::string(expected),
                lex_.end());
}

bool Walker::invalid_length(size_t length, std::string_view expected) {
    return fail("invalid length " + std::to_string(length) + ", expected " + std::string(expected),
                lex_.end());
}

bool Walker::enter(char container) {
    // With the limit at 128, the 128th open container is accepted and the 129th refused, which
    // also bounds the recursion of skip_value. The caller must already have seen the opening
    // bracket, as it is not checked here.
    if (containers_.size() >= user_data_json::max_depth) {
        return fail("recursion limit exceeded", lex_.end());
    }
    containers_.push_back(container);
    lex_.take();
    return true;
}

// Inside an object after '{': the next key (the colon after it taken), or none at '}'.
bool Walker::next_key(bool& first, std::optional<std::string>& key, size_t& key_end) {
    Tok tok = lex_.peek();
    key.reset();
    // The close is tested before any comma is demanded, which serves both `{}` and the end after a
    // last value. It returns true with no key, so callers must test both. key_end then lies past
    // the '}', where record reports a missing field.
    if (tok == Tok::EndObject) {
        key_end = lex_.end();
        lex_.take();
        containers_.pop_back();
        return true;
    }
    if (first) {
        if (tok == Tok::End) return eof("EOF while parsing an object");
    } else {
        if (tok != Tok::Comma)
            return unexpected(tok, "expected `,` or `}`", "EOF while parsing an object");
        lex_.take();
        tok = lex_.peek();
        if (tok == Tok::EndObject) return fail("trailing comma", lex_.start() + 1);
        if (tok == Tok::End) return eof("EOF while parsing a value");
    }
    first = false;
    // A malformed string is reported with the lexer's own message; any other bad token in this
    // place is simply not a key.
    if (tok == Tok::Error && lex_.input()[lex_.start()] == '"') return fail_lexical();
    if (tok != Tok::String) return fail("key must be a string", lex_.start() + 1);
    key = std::move(lex_.string());
    // Must be read before the peek below moves the lexer on to the colon.
    key_end = lex_.end();
    lex_.take();
    tok = lex_.peek();
    if (tok != Tok::Colon) return unexpected(tok, "expected `:`", "EOF while parsing an object");
    lex_.take();
    return true;
}

// Inside an array after '[': whether another element follows (its ',' taken).
bool Walker::next_element(bool& first, bool& more) {
    Tok tok = lex_.peek();
    more = false;
    if (tok == Tok::EndArray) {
        lex_.take();
        containers_.pop_back();
        return true;
    }
    if (first) {
        if (tok == Tok::End) return eof("EOF while parsing a list");
    } else {
        if (tok != Tok::Comma)
            return unexpected(tok, "expected `,` or `]`", "EOF while parsing a list");
        lex_.take();
        // Only the close is checked after a comma. For an input ending in `[1,` this step still
        // reports another element, and reading that value then gives the end-of-input error.
        if (lex_.peek() == Tok::EndArray) return fail("trailing comma", lex_.start() + 1);
    }
    first = false;
    more = true;
    return true;
}

// After the last element a fixed-length array takes: only its ']' may follow.
bool Walker::close_fixed() {
    Tok tok = lex_.peek();
    if (tok == Tok::EndArray) {
        lex_.take();
        containers_.pop_back();
        return true;
    }
    if (tok == Tok::End) return eof("EOF while parsing a list");
    // The comma is taken only to choose the message: `[1,2,]` read as two fields is a trailing
    // comma, whereas `[1,2,3]` fails at the 3 with "trailing characters".
    if (tok == Tok::Comma) {
        lex_.take();
        if (lex_.peek() == Tok::EndArray) return fail("trailing comma", lex_.start() + 1);
    }
    return fail("trailing characters", lex_.start() + 1);
}

// Any well-formed value, dropped. A number is skipped by its token: only a value read into a
// field has to fit a double.
bool Walker::skip_value() {
    Tok tok;
    if (!value_token(tok)) return false;
    if (tok == Tok::BeginObject) {
        if (!enter('o')) return false;
        bool first = true;
        std::optional<std::string> key;
        size_t key_end = 0;
        while (next_key(first, key, key_end) && key) {
            if (!skip_value()) return false;
        }
        // The loop ends both at the '}' and when next_key fails; the recorded message tells the
        // two apart.
        return error_message_.empty();
    }
    if (tok == Tok::BeginArray) {
        if (!enter('a')) return false;
        bool first = true, more = true;
        while (next_element(first, more) && more) {
            if (!skip_value()) return false;
        }
        return error_message_.empty();
    }
    lex_.take();
    return true;
}

// Device ids: decimal digits only, exactly, up to 2^128 - 1.
bool Walker::u128(DeviceId& out) {
    Tok tok;
    // Its own digits decide: "1e400" is the id 1 and a stray byte, not a number out of range.
    if (!value_token(tok)) return false;
    if (tok == Tok::Signed) return fail("number out of range", lex_.end());
    // Float is let through because the value is built from the raw digits below, never from the
    // double, which could not hold a long id exactly.
    if (tok != Tok::Unsigned && tok != Tok::Float) return fail("invalid number", lex_.end());
    const std::string_view raw = lex_.raw();
    if (!raw.empty() && raw[0] == '-') return fail("number out of range", lex_.end());
    size_t digits = 0;
    DeviceId value = 0;
    const DeviceId max = absl::Uint128Max();
    for (; digits < raw.size() && raw[digits] >= '0' && raw[digits] <= '9'; ++digits) {
        const unsigned digit = static_cast<unsigned>(raw[digits] - '0');
        // Tests for overflow before multiplying. With a maximum of 255 and value 25, digit 5
        // passes since (255 - 5) / 10 is 25, but digit 6 fails since (255 - 6) / 10 is 24.
        if (value > (max - digit) / 10) return fail("number out of range", lex_.end());
        value = value * 10 + digit;
    }
    // For "1e400" the loop stops after one digit, so the error points at the 'e'. The innermost
    // container decides the text, so an id must be read inside an open object or array.
    if (digits < raw.size()) {
        // A fraction or exponent is not part of an id: the container meets a stray byte.
        return fail(containers_.back() == 'a' ? "expected `,` or `]`" : "expected `,` or `}`",
                    lex_.start() + digits + 1);
    }
    lex_.take();
    out = value;
    return true;
}

bool Walker::u64(std::uint64_t& out) {
    Tok tok;
    if (!value(tok)) return false;
    if (tok == Tok::Unsigned || (tok == Tok::Signed && lex_.signed_value() == 0)) {  // -0
        out = tok == Tok::Unsigned ? lex_.unsigned_value() : 0;
        lex_.take();
        return true;
    }
    // A negative integer has the right type but a bad value, so -5 gives "invalid value", while
    // 1.5 falls through to "invalid type".
    if (tok == Tok::Signed) {
        return fail("invalid value: " + describe(tok, lex_) + ", expected u64", lex_.end());
    }
    return invalid_type(tok, "u64");
}

bool Walker::i64(std::int64_t& out) {
    Tok tok;
    if (!value(tok)) return false;
    if (tok == Tok::Signed) {
        out = lex_.signed_value();
        lex_.take();
        return true;
    }
    if (tok == Tok::Unsigned) {
        const std::uint64_t value = lex_.unsigned_value();
        // Compared as unsigned, before the cast: 9223372036854775807 is accepted and
        // 9223372036854775808 refused.
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return fail("invalid value: " + describe(tok, lex_) + ", expected i64", lex_.end());
        out = static_cast<std::int64_t>(value);
        lex_.take();
        return true;
    }
    return invalid_type(tok, "i64");
}

bool Walker::boolean(bool& out) {
    Tok tok;
    if (!value(tok)) return false;
    if (tok != Tok::True && tok != Tok::False) return invalid_type(tok, "a boolean");
    out = tok == Tok::True;
    lex_.take();
    return true;
}

bool Walker::string(std::string& out) {
    Tok tok;
    if (!value(tok)) return false;
    if (tok != Tok::String) return invalid_type(tok, "a string");
    // Moving empties the lexer's copy, so it comes after the type check, whose message may need
    // the token.
    out = std::move(lex_.string());
    lex_.take();
    return true;
}

bool Walker::time(UtcTime& out) {
    Tok tok;
    if (!value(tok)) return false;
    if (tok != Tok::String) {
        return invalid_type(tok, "an RFC 3339 formatted date and time string");
    }
    Result<UtcTime, std::string> parsed = parse_rfc3339_lenient(lex_.string());
    // A string that does not parse is reported at its end with the parser's message, and `out`
    // keeps its old value.
    if (!parsed) return fail(std::move(parsed).error(), lex_.end());
    out = *parsed;
    lex_.take();
    return true;
}

bool Walker::open_one_key_object(Tok tok, std::string& key, size_t& key_end) {
    // Walker::variant sends every non-string token here, so a number or an array in place of a
    // variant is reported as "expected value".
    if (tok != Tok::BeginObject) return fail("expected value", lex_.end());
    if (!enter('o')) return false;
    bool first = true;
    std::optional<std::string> next;
    if (!next_key(first, next, key_end)) return false;
    // `{}` ends up here, with the container already popped by next_key. On success the object
    // stays open: the caller reads the value and then calls close_one_key_object.
    if (!next) return fail("expected value", key_end);
    key = std::move(*next);
    return true;
}

bool Walker::close_one_key_object() {
    Tok tok = lex_.peek();
    if (tok == Tok::EndObject) {
        lex_.take();
        containers_.pop_back();
        return true;
    }
    if (tok == Tok::End) return eof("EOF while parsing an object");
    // A second key is refused at its comma: `{"A":null,"B":null}` fails just after the first null.
    return fail("expected value", lex_.start() + 1);
}

}  // namespace tavirin::user_data_json
