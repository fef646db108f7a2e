// The reader of "user-data.json": a record-by-record walk over the JSON tokens. Records take
// their keys in any order (unknown keys are skipped, a known key twice is refused) or their
// values in key order as an array.

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <span>

#include "core/user_data.hpp"
#include "core/user_data_time.hpp"
#include "core/user_data_tokens.hpp"

namespace tavirin {

namespace {

using user_data_json::Token;
using user_data_json::TokenKind;

struct Field {
    std::string_view key;
    bool required;
};

constexpr std::array<std::string_view, 3> sync_action_names = {"Pause", "Resume", "Complete"};
constexpr std::array<std::string_view, 2> direction_names = {"Incoming", "Outgoing"};
constexpr std::array<std::string_view, 2> delivery_status_names = {"Delivered", "NotDelivered"};
constexpr std::array<std::string_view, 4> uri_form_names = {"PathUri", "AppleBookmarkUri",
                                                            "AppleFileUri", "AndroidUri"};

// The shortest text that reads back as the same double: plain digits with a fraction while
// the decimal point falls within 16 digits of the first, else "1.5e19"-style.
std::string float_text(double value) {
    if (!std::isfinite(value)) return std::isnan(value) ? "NaN" : value > 0 ? "inf" : "-inf";
    char buf[64];
    auto [sci_end, sci_ec] =
        std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string sci(buf, sci_ec == std::errc() ? sci_end : buf);
    const size_t e = sci.find('e');
    const int exponent = std::atoi(sci.c_str() + e + 1);
    if (exponent + 1 > -5 && exponent + 1 <= 16) {
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
        std::string text(buf, ec == std::errc() ? end : buf);
        if (text.find('.') == std::string::npos) text += ".0";
        return text;
    }
    return sci.substr(0, e) + "e" + std::to_string(exponent);
}

// What was found, as the type errors name it.
std::string describe(const Token& token) {
    switch (token.kind) {
        case TokenKind::Null:
            return "null";
        case TokenKind::Bool:
            return token.b ? "boolean `true`" : "boolean `false`";
        case TokenKind::Unsigned:
            return "integer `" + std::to_string(token.u) + "`";
        case TokenKind::Signed:
            return "integer `" + std::to_string(token.i) + "`";
        case TokenKind::Float:
            return "floating point `" + float_text(token.f) + "`";
        case TokenKind::String:
        case TokenKind::Key:
            return "string " + debug_quote(token.text);
        case TokenKind::BeginObject:
            return "map";
        case TokenKind::BeginArray:
            return "sequence";
        default:
            return "end of input";
    }
}

// "`A` or `B`", "one of `A`, `B`, `C`"
std::string expected_names(std::span<const std::string_view> names) {
    std::string out = names.size() > 2 ? "one of " : "";
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += names.size() > 2 ? ", " : " or ";
        out += "`" + std::string(names[i]) + "`";
    }
    return out;
}

std::optional<size_t> find_name(std::span<const std::string_view> names, std::string_view name) {
    for (size_t i = 0; i < names.size(); ++i) {
        if (names[i] == name) return i;
    }
    return std::nullopt;
}

class Reader {
public:
    Reader(std::string_view input, const std::vector<Token>& tokens)
        : input_(input), tokens_(tokens) {}

    bool document(UserData& out) {
        if (!user_data(out)) return false;
        const Token* end = next();
        return end != nullptr;  // after a whole document only End or an Error can follow
    }

    UserDataError error() const {
        user_data_json::Location at = user_data_json::locate(input_, error_end_);
        return UserDataError{error_message_, at.line, at.column};
    }

private:
    // The next token; nothing, with the error recorded, when the JSON itself broke off here.
    const Token* next() {
        const Token& token = tokens_[pos_];
        if (token.kind == TokenKind::Error) {
            fail(token.text, token.end);
            return nullptr;
        }
        if (token.kind != TokenKind::End) ++pos_;
        return &token;
    }

    TokenKind peek() const { return tokens_[pos_].kind; }

    bool fail(std::string message, size_t end) {
        error_message_ = std::move(message);
        error_end_ = end;
        return false;
    }

    bool invalid_type(const Token& found, std::string_view expected) {
        return fail("invalid type: " + describe(found) + ", expected " + std::string(expected),
                    found.end);
    }

    bool invalid_length(size_t length, std::string_view expected, size_t end) {
        return fail(
            "invalid length " + std::to_string(length) + ", expected " + std::string(expected),
            end);
    }

    bool trailing(const Token& found) {
        // The first byte of the surplus value.
        const size_t start = found.kind == TokenKind::String ? found.end - 1 : found.end;
        return fail("trailing characters", start);
    }

    // An object with the fields in any order, or an array of their values in order.
    template <size_t N, class ReadField>
    bool record(std::string_view name, const std::array<Field, N>& fields, size_t min_len,
                ReadField&& read_field) {
        const Token* open = next();
        if (!open) return false;
        if (open->kind == TokenKind::BeginObject) {
            containers_.push_back('o');
            std::array<bool, N> seen{};
            const Token* token = nullptr;
            while ((token = next()) && token->kind == TokenKind::Key) {
                size_t i = 0;
                while (i < N && fields[i].key != token->text) ++i;
                if (i == N) {
                    if (!skip_value()) return false;
                    continue;
                }
                if (seen[i]) {
                    return fail("duplicate field `" + std::string(fields[i].key) + "`", token->end);
                }
                seen[i] = true;
                if (!read_field(i)) return false;
            }
            if (!token) return false;
            for (size_t i = 0; i < N; ++i) {
                if (fields[i].required && !seen[i]) {
                    return fail("missing field `" + std::string(fields[i].key) + "`", token->end);
                }
            }
            containers_.pop_back();
            return true;
        }
        if (open->kind == TokenKind::BeginArray) {
            containers_.push_back('a');
            const std::string expected = "struct " + std::string(name) + " with " +
                                         std::to_string(N) + (N == 1 ? " element" : " elements");
            for (size_t i = 0; i < N; ++i) {
                if (peek() == TokenKind::EndArray) {
                    if (i < min_len) return invalid_length(i, expected, tokens_[pos_].end);
                    break;
                }
                if (!read_field(i)) return false;
            }
            const Token* close = next();
            if (!close) return false;
            if (close->kind != TokenKind::EndArray) return trailing(*close);
            containers_.pop_back();
            return true;
        }
        return invalid_type(*open, "struct " + std::string(name));
    }

    // Any well-formed value, dropped.
    bool skip_value() {
        size_t depth = 0;
        do {
            const Token* token = next();
            if (!token) return false;
            if (token->kind == TokenKind::BeginObject || token->kind == TokenKind::BeginArray) {
                ++depth;
            } else if (token->kind == TokenKind::EndObject || token->kind == TokenKind::EndArray) {
                --depth;
            }
        } while (depth > 0);
        return true;
    }

    // Device ids: decimal digits only, exactly, up to 2^128 - 1.
    bool u128(DeviceId& out) {
        const Token* token = next();
        if (!token) return false;
        switch (token->kind) {
            case TokenKind::Unsigned:
                out = token->u;
                return true;
            case TokenKind::Signed:
                return fail("number out of range", token->end);
            case TokenKind::Float:
                break;
            default:
                return fail("invalid number", token->end);
        }
        const std::string& raw = token->text;
        if (!raw.empty() && raw[0] == '-') return fail("number out of range", token->end);
        size_t digits = 0;
        DeviceId value = 0;
        const DeviceId max = absl::Uint128Max();
        for (; digits < raw.size() && raw[digits] >= '0' && raw[digits] <= '9'; ++digits) {
            const unsigned digit = static_cast<unsigned>(raw[digits] - '0');
            if (value > (max - digit) / 10) return fail("number out of range", token->end);
            value = value * 10 + digit;
        }
        if (digits < raw.size()) {
            // A fraction or exponent is not part of an id: the container meets a stray byte.
            const size_t at = token->end - raw.size() + digits + 1;
            return fail(containers_.back() == 'a' ? "expected `,` or `]`" : "expected `,` or `}`",
                        at);
        }
        out = value;
        return true;
    }

    bool u64(std::uint64_t& out) {
        const Token* token = next();
        if (!token) return false;
        if (token->kind == TokenKind::Unsigned) {
            out = token->u;
            return true;
        }
        if (token->kind == TokenKind::Signed) {
            if (token->i == 0) {  // -0
                out = 0;
                return true;
            }
            return fail("invalid value: " + describe(*token) + ", expected u64", token->end);
        }
        return invalid_type(*token, "u64");
    }

    bool boolean(bool& out) {
        const Token* token = next();
        if (!token) return false;
        if (token->kind != TokenKind::Bool) return invalid_type(*token, "a boolean");
        out = token->b;
        return true;
    }

    bool string(std::string& out) {
        const Token* token = next();
        if (!token) return false;
        if (token->kind != TokenKind::String) return invalid_type(*token, "a string");
        out = token->text;
        return true;
    }

    bool time(UtcTime& out) {
        const Token* token = next();
        if (!token) return false;
        if (token->kind != TokenKind::String) {
            return invalid_type(*token, "an RFC 3339 formatted date and time string");
        }
        Result<UtcTime, std::string> parsed = parse_rfc3339_lenient(token->text);
        if (!parsed) return fail(std::move(parsed).error(), token->end);
        out = *parsed;
        return true;
    }

    // A variant name as a string, or as the only key of an object whose value is null.
    template <class E, size_t N>
    bool variant(E& out, const std::array<std::string_view, N>& names) {
        const Token* token = next();
        if (!token) return false;
        if (token->kind != TokenKind::String && token->kind != TokenKind::BeginObject) {
            return fail("expected value", token->end);
        }
        const bool object = token->kind == TokenKind::BeginObject;
        if (object && !(token = next())) return false;
        if (token->kind != TokenKind::String && token->kind != TokenKind::Key) {
            return fail("expected value", token->end);
        }
        std::optional<size_t> index = find_name(names, token->text);
        if (!index) {
            return fail("unknown variant `" + token->text + "`, expected " + expected_names(names),
                        token->end);
        }
        out = static_cast<E>(*index);
        if (!object) return true;
        if (!(token = next())) return false;
        if (token->kind != TokenKind::Null) return invalid_type(*token, "unit");
        if (!(token = next())) return false;
        if (token->kind != TokenKind::EndObject) return fail("expected value", token->end);
        return true;
    }

    // null, or {"PathUri": "..."} and the other three forms.
    bool uri_inner(std::optional<Uri::Inner>& out) {
        const Token* token = next();
        if (!token) return false;
        if (token->kind == TokenKind::Null) {
            out.reset();
            return true;
        }
        if (token->kind == TokenKind::String) {
            if (find_name(uri_form_names, token->text)) {
                return fail("invalid type: unit variant, expected newtype variant", token->end);
            }
            return fail(
                "unknown variant `" + token->text + "`, expected " + expected_names(uri_form_names),
                token->end);
        }
        if (token->kind != TokenKind::BeginObject) return fail("expected value", token->end);
        if (!(token = next())) return false;
        if (token->kind != TokenKind::Key) return fail("expected value", token->end);
        std::optional<size_t> form = find_name(uri_form_names, token->text);
        if (!form) {
            return fail(
                "unknown variant `" + token->text + "`, expected " + expected_names(uri_form_names),
                token->end);
        }
        Uri::Inner inner{static_cast<Uri::Form>(*form), {}};
        if (!string(inner.text)) return false;
        if (!(token = next())) return false;
        if (token->kind != TokenKind::EndObject) return fail("expected value", token->end);
        out = std::move(inner);
        return true;
    }

    bool uri(Uri& out) {
        static constexpr std::array<Field, 1> fields{{{"inner", false}}};
        out = Uri{};
        return record("Uri", fields, 1, [&](size_t) { return uri_inner(out.inner); });
    }

    template <class T, class Read>
    bool optional(std::optional<T>& out, Read&& read) {
        if (peek() == TokenKind::Null) {
            next();
            out.reset();
            return true;
        }
        T value{};
        if (!read(value)) return false;
        out = std::move(value);
        return true;
    }

    bool sync_record(SyncRecord& out) {
        static constexpr std::array<Field, 2> fields{{{"ts", true}, {"action", true}}};
        return record("SyncRecord", fields, 2, [&](size_t i) {
            if (i == 1) return variant(out.action, sync_action_names);
            if (!time(out.ts)) return false;
            // Sync records are compared and sent in whole milliseconds.
            out.ts = out.ts.truncated_to_millis();
            return true;
        });
    }

    static constexpr std::array<Field, 7> file_fields{{{"peer", true},
                                                       {"name", true},
                                                       {"size", false},
                                                       {"transferred", true},
                                                       {"sync_record", true},
                                                       {"ts", true},
                                                       {"uri", true}}};

    template <class File>
    bool file_field(File& out, size_t i) {
        switch (i) {
            case 0:
                return u128(out.peer);
            case 1:
                return string(out.name);
            case 2:
                return optional(out.size, [&](std::uint64_t& v) { return u64(v); });
            case 3:
                return u64(out.transferred);
            case 4:
                return sync_record(out.sync_record);
            default:
                return time(out.ts);
        }
    }

    bool incoming(IncomingFile& out) {
        static constexpr std::array<Field, 6> fields{file_fields[0], file_fields[1],
                                                     file_fields[2], file_fields[3],
                                                     file_fields[4], file_fields[5]};
        return record("IncomingFile", fields, 6, [&](size_t i) { return file_field(out, i); });
    }

    bool outgoing(OutgoingFile& out) {
        return record("OutgoingFile", file_fields, 7,
                      [&](size_t i) { return i == 6 ? uri(out.uri) : file_field(out, i); });
    }

    bool text(TextMessage& out) {
        static constexpr std::array<Field, 6> fields{{{"peer", true},
                                                      {"ts", true},
                                                      {"direction", true},
                                                      {"text", true},
                                                      {"copied", true},
                                                      {"delivery_status", true}}};
        return record("TextMessage", fields, 6, [&](size_t i) {
            switch (i) {
                case 0:
                    return u128(out.peer);
                case 1:
                    return time(out.ts);
                case 2:
                    return variant(out.direction, direction_names);
                case 3:
                    return string(out.text);
                case 4:
                    return boolean(out.copied);
                default:
                    return variant(out.delivery_status, delivery_status_names);
            }
        });
    }

    bool device(Device& out) {
        static constexpr std::array<Field, 2> fields{{{"id", true}, {"name", true}}};
        return record("Device", fields, 2,
                      [&](size_t i) { return i == 0 ? u128(out.id) : string(out.name); });
    }

    template <class Read>
    bool sequence(Read&& read_element) {
        const Token* open = next();
        if (!open) return false;
        if (open->kind != TokenKind::BeginArray) return invalid_type(*open, "a sequence");
        containers_.push_back('a');
        while (peek() != TokenKind::EndArray) {
            if (!read_element()) return false;
        }
        next();
        containers_.pop_back();
        return true;
    }

    // [[id, record], ...]
    template <class Record, class Read>
    bool pairs(std::vector<std::pair<RecordId, Record>>& out, Read&& read_record) {
        out.clear();
        return sequence([&] {
            static constexpr std::string_view tuple = "a tuple of size 2";
            const Token* open = next();
            if (!open) return false;
            if (open->kind != TokenKind::BeginArray) return invalid_type(*open, tuple);
            containers_.push_back('a');
            std::pair<RecordId, Record> entry{};
            for (size_t i = 0; i < 2; ++i) {
                if (peek() == TokenKind::EndArray) {
                    return invalid_length(i, tuple, tokens_[pos_].end);
                }
                if (!(i == 0 ? u64(entry.first) : read_record(entry.second))) return false;
            }
            const Token* close = next();
            if (!close) return false;
            if (close->kind != TokenKind::EndArray) return trailing(*close);
            containers_.pop_back();
            out.push_back(std::move(entry));
            return true;
        });
    }

    // A text the version parser does not take is read as absent: a bad version must never
    // make the device's identity unreadable.
    bool version(std::optional<Version>& out) {
        const Token* token = next();
        if (!token) return false;
        out.reset();
        if (token->kind == TokenKind::Null) return true;
        if (token->kind != TokenKind::String) return invalid_type(*token, "a string");
        if (Result<Version> parsed = parse_version(token->text)) out = std::move(*parsed);
        return true;
    }

    bool user_data(UserData& out) {
        static constexpr std::array<Field, 11> fields{{{"uuid", true},
                                                       {"name", true},
                                                       {"downloads_dir", false},
                                                       {"prevent_screen_lock", false},
                                                       {"incoming", true},
                                                       {"outgoing", true},
                                                       {"text_messages", false},
                                                       {"name_is_asked", false},
                                                       {"seen_devices", false},
                                                       {"confirm_incoming_file_removal", false},
                                                       {"last_run_version", false}}};
        return record("UserData", fields, 6, [&](size_t i) {
            switch (i) {
                case 0:
                    return u128(out.uuid);
                case 1:
                    return string(out.name);
                case 2:
                    return optional(out.downloads_dir, [&](Uri& v) { return uri(v); });
                case 3:
                    return optional(out.prevent_screen_lock, [&](bool& v) { return boolean(v); });
                case 4:
                    return pairs(out.incoming, [&](IncomingFile& v) { return incoming(v); });
                case 5:
                    return pairs(out.outgoing, [&](OutgoingFile& v) { return outgoing(v); });
                case 6:
                    return pairs(out.text_messages, [&](TextMessage& v) { return text(v); });
                case 7:
                    return boolean(out.name_is_asked);
                case 8:
                    out.seen_devices.clear();
                    return sequence([&] { return device(out.seen_devices.emplace_back()); });
                case 9:
                    return boolean(out.confirm_incoming_file_removal);
                default:
                    return version(out.last_run_version);
            }
        });
    }

    std::string_view input_;
    const std::vector<Token>& tokens_;
    size_t pos_ = 0;
    std::string containers_;
    std::string error_message_;
    size_t error_end_ = 0;
};

}  // namespace

Result<UserData, UserDataError> user_data_deserialize(std::string_view input) {
    // The JSON library would skip a byte-order mark; this file never has one.
    if (!input.empty() && static_cast<unsigned char>(input[0]) == 0xef) {
        return UserDataError{"expected value", 1, 1};
    }
    const std::vector<Token> tokens = user_data_json::tokenize(input);
    Reader reader(input, tokens);
    UserData data;
    if (!reader.document(data)) return reader.error();
    return data;
}

}  // namespace tavirin
