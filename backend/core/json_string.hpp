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
            const std::ptrdiff_t size = utf8_char_size(text.substr(at));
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
