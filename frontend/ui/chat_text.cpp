/*
 * Cuts a text to the part a row shows, first by bytes and then by lines, and notes whether
 * anything was left out.
 */
#include "ui/chat_text.hpp"

#include <algorithm>
#include <cstring>

namespace tavirin::ui {
namespace {

bool continues_character(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// The length of the text's start that a row shows.
std::size_t shown_length(const std::string& text) {
    std::size_t end = std::min(text.size(), shown_bytes);
    // text[end] is the first byte left out: while it continues a character, the cut would split
    // that character, so it moves back.
    if (end < text.size()) {
        while (end > 0 && continues_character(text[end])) --end;
    }
    std::size_t at = 0;
    for (int line = 1; at < end; ++line) {
        const void* found = std::memchr(text.data() + at, '\n', end - at);
        if (!found) break;
        const std::size_t line_end =
            static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
        // The newline closing the last shown line is left out, so 200 lines with a final newline
        // count as cut.
        if (line == shown_lines) return line_end;
        at = line_end + 1;
    }
    return end;
}

}  // namespace

std::shared_ptr<const ChatText> chat_text(const voc::Message& message) {
    auto out = std::make_shared<ChatText>();
    const std::string& text = message.text().text();
    const std::size_t shown = shown_length(text);
    out->direction = message.direction();
    out->shown = QString::fromUtf8(text.data(), static_cast<qsizetype>(shown));
    out->cut = shown < text.size();
    out->bytes = text.size();
    return out;
}

}  // namespace tavirin::ui
