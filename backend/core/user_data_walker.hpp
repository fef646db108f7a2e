#pragma once
// A walk over the JSON of the user-data file, pulled token by token: the grammar of objects and
// arrays with the error texts this file's readers have always shown, and the values its
// records are made of. Every step returns false once an error is recorded; the first one is
// the one reported.

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/records.hpp"
#include "core/user_data.hpp"
#include "core/user_data_lexer.hpp"

namespace tavirin::user_data_json {

struct Field {
    std::string_view key;
    bool required;
};

// "`A` or `B`", "one of `A`, `B`, `C`"
std::string expected_names(std::span<const std::string_view> names);
std::optional<size_t> find_name(std::span<const std::string_view> names, std::string_view name);

class Walker {
public:
    explicit Walker(std::string_view input);

    UserDataError error() const;

    bool fail(std::string message, size_t end);
    // Only white space may follow the document.
    bool at_end();

    // The first token of a value; it stays unread for the caller to take. A number too large
    // for a double is "number out of range" here, whatever field the value was to become.
    bool value(Tok& tok);
    bool invalid_type(Tok tok, std::string_view expected);
    bool invalid_length(size_t length, std::string_view expected);

    // Takes the '{' or '[' of a container, within the nesting limit.
    bool enter(char container);
    // Inside an object after '{': the next key (the colon after it taken), or none at '}'.
    bool next_key(bool& first, std::optional<std::string>& key, size_t& key_end);
    // Inside an array after '[': whether another element follows (its ',' taken).
    bool next_element(bool& first, bool& more);
    // After the last element a fixed-length array takes: only its ']' may follow.
    bool close_fixed();
    // At `tok`, the '{' of an object that holds one key only: takes it and reads that key.
    bool open_one_key_object(Tok tok, std::string& key, size_t& key_end);
    // The '}' of an object that holds one key only.
    bool close_one_key_object();
    // Any well-formed value, dropped, whatever the size of its numbers.
    bool skip_value();

    // Device ids: decimal digits only, exactly, up to 2^128 - 1.
    bool u128(DeviceId& out);
    bool u64(std::uint64_t& out);
    bool i64(std::int64_t& out);
    bool boolean(bool& out);
    bool string(std::string& out);
    bool time(UtcTime& out);

    // An object with the fields in any order, or an array of their values in order.
    template <size_t N, class ReadField>
    bool record(std::string_view name, const std::array<Field, N>& fields, size_t min_len,
                ReadField&& read_field) {
        Tok tok;
        if (!value(tok)) return false;
        if (tok == Tok::BeginObject) {
            if (!enter('o')) return false;
            std::array<bool, N> seen{};
            bool first = true;
            std::optional<std::string> key;
            size_t key_end = 0;
            for (;;) {
                if (!next_key(first, key, key_end)) return false;
                if (!key) break;
                size_t i = 0;
                while (i < N && fields[i].key != *key) ++i;
                if (i == N) {
                    if (!skip_value()) return false;
                    continue;
                }
                if (seen[i]) {
                    return fail("duplicate field `" + std::string(fields[i].key) + "`", key_end);
                }
                seen[i] = true;
                if (!read_field(i)) return false;
            }
            for (size_t i = 0; i < N; ++i) {
                if (fields[i].required && !seen[i]) {
                    return fail("missing field `" + std::string(fields[i].key) + "`", key_end);
                }
            }
            return true;
        }
        if (tok == Tok::BeginArray) {
            if (!enter('a')) return false;
            bool first = true, more = true;
            for (size_t i = 0; i < N; ++i) {
                if (!next_element(first, more)) return false;
                if (!more) {
                    if (i < min_len) {
                        return invalid_length(i, "struct " + std::string(name) + " with " +
                                                     std::to_string(N) +
                                                     (N == 1 ? " element" : " elements"));
                    }
                    return true;
                }
                if (!read_field(i)) return false;
            }
            return close_fixed();
        }
        return invalid_type(tok, "struct " + std::string(name));
    }

    // A variant name as a string, or as the only key of an object whose value is null.
    template <class E, size_t N>
    bool variant(E& out, const std::array<std::string_view, N>& names) {
        Tok tok;
        if (!value(tok)) return false;
        auto pick = [&](std::string_view name, size_t end) {
            std::optional<size_t> index = find_name(names, name);
            if (!index) {
                return fail("unknown variant `" + std::string(name) + "`, expected " +
                                expected_names(names),
                            end);
            }
            out = static_cast<E>(*index);
            return true;
        };
        if (tok == Tok::String) {
            if (!pick(lex_.string(), lex_.end())) return false;
            lex_.take();
            return true;
        }
        std::string key;
        size_t key_end = 0;
        if (!open_one_key_object(tok, key, key_end)) return false;
        if (!pick(key, key_end) || !value(tok)) return false;
        if (tok != Tok::Null) return invalid_type(tok, "unit");
        lex_.take();
        return close_one_key_object();
    }

    // null, or the value `read` takes.
    template <class T, class Read>
    bool optional(std::optional<T>& out, Read&& read) {
        if (lex_.peek() == Tok::Null) {
            lex_.take();
            out.reset();
            return true;
        }
        T value{};
        if (!read(value)) return false;
        out = std::move(value);
        return true;
    }

    // An array, each element read by `read_element`.
    template <class Read>
    bool sequence(Read&& read_element) {
        Tok tok;
        if (!value(tok)) return false;
        if (tok != Tok::BeginArray) return invalid_type(tok, "a sequence");
        if (!enter('a')) return false;
        bool first = true, more = true;
        while (next_element(first, more) && more) {
            if (!read_element()) return false;
        }
        return error_message_.empty();
    }

protected:
    Lexer lex_;

private:
    bool value_token(Tok& tok);
    bool fail_lexical();
    bool eof(const char* message);
    // Where a separator or a closing bracket belongs, something else came.
    bool unexpected(Tok tok, const char* expected, const char* at_eof);

    std::string containers_;  // 'o' and 'a' for the open objects and arrays
    std::string error_message_;
    size_t error_end_ = 0;
};

}  // namespace tavirin::user_data_json
