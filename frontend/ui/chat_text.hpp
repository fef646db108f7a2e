#pragma once
// What a text row of the chat shows: the start of its text, made once when the message arrives,
// so that measuring and painting the row never touch the whole text. The whole text stays in
// the row's message.

#include <QFont>
#include <QMetaType>
#include <QSize>
#include <QString>
#include <cstddef>
#include <memory>

#include "vocabulary.pb.h"

namespace tavirin::ui {

struct ChatText {
    voc::MessageDirection direction = voc::MessageDirection();
    // At most `shown_lines` lines and `shown_bytes` bytes of the text, ending on a whole
    // character.
    QString shown;
    // `shown` is only the start of the text.
    bool cut = false;
    // The whole text's length in bytes.
    std::size_t bytes = 0;

    // The row's size as the delegate last measured it, with the width and font it was measured
    // for: a row whose text stays is not laid out again at each change of the chat.
    mutable QSize size;
    mutable int width = -1;
    mutable QFont font;
};

// A row shows a text up to its 200th line and its 16 KiB-th byte: laid out in a few milliseconds,
// and far below the height where the toolkit's 16-bit coordinates would break a row.
inline constexpr int shown_lines = 200;
inline constexpr std::size_t shown_bytes = 16 * 1024;

// The look of a text message; `message` must be a text.
std::shared_ptr<const ChatText> chat_text(const voc::Message& message);

// The role under which the chat model gives a text row's look.
inline constexpr int chat_text_role = Qt::UserRole + 1;

}  // namespace tavirin::ui

Q_DECLARE_METATYPE(std::shared_ptr<const tavirin::ui::ChatText>)
