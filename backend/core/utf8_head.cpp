/*
 * Shortens a text to a byte limit, stepping back from the cut to the start of a character it would
 * split.
 */
#include "core/utf8_head.hpp"

namespace tavirin {
namespace {

bool utf8_continuation(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

}  // namespace

std::string_view utf8_head(std::string_view text, std::size_t max) {
    if (text.size() <= max) return text;
    std::size_t cut = max;
    // With "ab€" and a limit of 4, the cut steps from 4 to 2.
    for (int back = 0; back < 3 && cut > 0 && utf8_continuation(text[cut]); ++back) --cut;
    if (utf8_continuation(text[cut])) cut = max;
    return text.substr(0, cut);
}

}  // namespace tavirin
