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

namespace json_string_detail {

// The bytes of the multi-byte character at the start of `rest` when it is well formed (the
// ranges of Unicode's table of well-formed byte sequences); otherwise, negated, how many bytes
// one U+FFFD stands for: the first byte, and the bytes that fit it before the one that does not.
inline std::ptrdiff_t character_size(std::string_view rest) {
    const auto first = static_cast<unsigned char>(rest[0]);
    std::size_t size = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (first >= 0xC2 && first <= 0xDF) {
        size = 2;
    } else if (first >= 0xE0 && first <= 0xEF) {
        size = 3;
        if (first == 0xE0) low = 0xA0;
        if (first == 0xED) high = 0x9F;
    } else if (first >= 0xF0 && first <= 0xF4) {
        size = 4;
        if (first == 0xF0) low = 0x90;
        if (first == 0xF4) high = 0x8F;
    } else {
        return -1;
    }
    for (std::size_t i = 1; i < size; ++i) {
        if (i == rest.size()) return -static_cast<std::ptrdiff_t>(i);
        const auto next = static_cast<unsigned char>(rest[i]);
        if (next < low || next > high) return -static_cast<std::ptrdiff_t>(i);
        low = 0x80;
        high = 0xBF;
    }
    return static_cast<std::ptrdiff_t>(size);
}

}  // namespace json_string_detail

// Appends `text` as a JSON string to `out` (a std::string or a SizeOnly); runs of bytes that
// need no escape are appended whole.
template <class Out>
void append_json_string(Out& out, std::string_view text) {
    out += '"';
    std::size_t at = 0;
    std::size_t copied = 0;  // the bytes before this one are in `out`
    // The `size` bytes at `at` go out as `with`.
    auto replace = [&](std::size_t size, std::string_view with) {
        out += text.substr(copied, at - copied);
        out += with;
        at += size;
        copied = at;
    };
    while (at < text.size()) {
        const auto byte = static_cast<unsigned char>(text[at]);
        if (byte >= 0x80) {
            const std::ptrdiff_t size = json_string_detail::character_size(text.substr(at));
            if (size > 0) {
                at += static_cast<std::size_t>(size);
            } else {
                replace(static_cast<std::size_t>(-size), "\xEF\xBF\xBD");
            }
            continue;
        }
        if (byte >= 0x20 && byte != '"' && byte != '\\') {
            ++at;
            continue;
        }
        char escape[6] = {'\\', 'u', '0', '0', '0', '0'};
        std::string_view shown(escape, 2);
        switch (byte) {
            case '"':
            case '\\':
                escape[1] = static_cast<char>(byte);
                break;
            case '\b':
                escape[1] = 'b';
                break;
            case '\f':
                escape[1] = 'f';
                break;
            case '\n':
                escape[1] = 'n';
                break;
            case '\r':
                escape[1] = 'r';
                break;
            case '\t':
                escape[1] = 't';
                break;
            default:
                escape[4] = static_cast<char>('0' + (byte >> 4));
                escape[5] = "0123456789abcdef"[byte & 0xF];
                shown = std::string_view(escape, 6);
        }
        replace(1, shown);
    }
    out += text.substr(copied);
    out += '"';
}

// The bytes append_json_string writes for `text`, quotes included.
inline std::size_t json_string_size(std::string_view text) {
    SizeOnly size;
    append_json_string(size, text);
    return size.size;
}

}  // namespace tavirin
