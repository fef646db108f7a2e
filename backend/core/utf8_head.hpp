#pragma once
// Cutting a text to a number of bytes without splitting a UTF-8 character.

#include <cstddef>
#include <string_view>

namespace tavirin {

// The longest head of `text` of at most `max` bytes that does not end inside a UTF-8
// character; `text` itself when it fits. A character is at most four bytes, so the cut moves
// back over at most three continuation bytes; a text that is not UTF-8 there is cut at `max`.
std::string_view utf8_head(std::string_view text, std::size_t max);

}  // namespace tavirin
