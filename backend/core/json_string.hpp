#pragma once
// A text as a JSON string of "user-data.json", and the length it takes there. The files were
// always written with the JSON library's escapes, and these are the same bytes: quoted; '"',
// '\' and the control characters with a short escape (\b \f \n \r \t) as such, the other bytes
// below 0x20 as \u00xx in lower case; DEL and well-formed UTF-8 as they are; anything else
// (a byte that starts no character, or the longest start of one that a byte or the end cuts
// short) as one U+FFFD, so that the file always reads back.
//
// The length and the text come from the one walk below, so a budget counted with
// json_string_size is the very size of what the file holds.

#include <cstddef>
#include <string_view>

#include "core/utf8_char.hpp"

namespace tavirin {

// An output that keeps only how many bytes were written to it.
struct SizeOnly {
    std::size_t size = 0;

    SizeOnly& operator+=(std::string_view text) {
        size += text.size();
        return *this;
    }
    SizeOnly& operator+=(char) {
        ++size;
        return *this;
    }
};

// One character of a text as a JSON string holds it: the `size` bytes of the text at its place,
// written as they are when `escape()` is empty.
struct JsonChar {
    std::size_t size = 1;
    char shown[6] = {};
    std::size_t shown_size = 0;

    std::string_view escape() const { return {shown, shown_size}; }
};

// The longest form of one character: a control character as \u00xx.
inline constexpr std::size_t longest_json_char = 6;

// The character of `text` that starts at `at` (below text.size()).
inline JsonChar json_char(std::string_view text, std::size_t at) {
    JsonChar c;
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte >= 0x80) {
        const std::ptrdiff_t size = utf8_char_size(text.substr(at));
        if (size > 0) {
            c.size = static_cast<std::size_t>(size);
        } else {
            c.size = static_cast<std::size_t>(-size);
            c.shown[0] = '\xEF';
            c.shown[1] = '\xBF';
            c.shown[2] = '\xBD';
            c.shown_size = 3;
        }
        return c;
    }
    if (byte >= 0x20 && byte != '"' && byte != '\\') return c;
    c.shown[0] = '\\';
    c.shown_size = 2;
    switch (byte) {
        case '"':
        case '\\':
            c.shown[1] = static_cast<char>(byte);
            break;
        case '\b':
            c.shown[1] = 'b';
            break;
        case '\f':
            c.shown[1] = 'f';
            break;
        case '\n':
            c.shown[1] = 'n';
            break;
        case '\r':
            c.shown[1] = 'r';
            break;
        case '\t':
            c.shown[1] = 't';
            break;
        default:
            c.shown[1] = 'u';
            c.shown[2] = '0';
            c.shown[3] = '0';
            c.shown[4] = static_cast<char>('0' + (byte >> 4));
            c.shown[5] = "0123456789abcdef"[byte & 0xF];
            c.shown_size = 6;
    }
    return c;
}

// Appends the JSON form of the characters of `text` from `from` on (no quotes) to `out` (a
// std::string or a SizeOnly), while the next character's form still fits into `most` bytes in
// all; answers where it stopped, text.size() once every character is in. Runs of bytes that need
// no escape are appended whole. Cut anywhere it stops and taken up there again, the bytes are
// those of one call.
template <class Out>
std::size_t append_json_chars(Out& out, std::string_view text, std::size_t from,
                              std::size_t most = std::string_view::npos) {
    std::size_t at = from;
    std::size_t copied = from;  // the bytes before this one are in `out`
    std::size_t used = 0;       // the bytes appended to `out` so far
    while (at < text.size()) {
        // The common byte first: printable ASCII stands as it is.
        const auto byte = static_cast<unsigned char>(text[at]);
        if (byte >= 0x20 && byte < 0x80 && byte != '"' && byte != '\\') {
            if (used + (at - copied) + 1 > most) break;
            ++at;
            continue;
        }
        const JsonChar c = json_char(text, at);
        const std::string_view escape = c.escape();
        const std::size_t length = escape.empty() ? c.size : escape.size();
        if (used + (at - copied) + length > most) break;
        if (escape.empty()) {
            at += c.size;
            continue;
        }
        out += text.substr(copied, at - copied);
        out += escape;
        used += at - copied + escape.size();
        at += c.size;
        copied = at;
    }
    out += text.substr(copied, at - copied);
    return at;
}

// Appends `text` as a JSON string to `out` (a std::string or a SizeOnly).
template <class Out>
void append_json_string(Out& out, std::string_view text) {
    out += '"';
    append_json_chars(out, text, 0);
    out += '"';
}

// The bytes append_json_string writes for `text`, quotes included.
inline std::size_t json_string_size(std::string_view text) {
    SizeOnly size;
    append_json_string(size, text);
    return size.size;
}

}  // namespace tavirin
