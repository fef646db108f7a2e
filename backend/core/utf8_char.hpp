#pragma once
// The length of one UTF-8 character of standard UTF-8: no overlong forms, no surrogates, nothing
// above U+10FFFF.

#include <cstddef>
#include <string_view>

namespace tavirin {

// For `rest` beginning with a byte of 0x80 or above: the bytes of the character there when it is
// well formed (the ranges of Unicode's table of well-formed byte sequences); otherwise, negated,
// how many bytes one U+FFFD stands for: the first byte, and the bytes that fit it before the one
// that does not.
inline std::ptrdiff_t utf8_char_size(std::string_view rest) {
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

}  // namespace tavirin
