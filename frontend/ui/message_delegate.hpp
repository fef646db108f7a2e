#pragma once
// Draws a chat row by filling one of two hidden widgets with the row's message and rendering
// it into the row, over the view's own background and selection. The row's value is a
// `voc::Message` under Qt::UserRole; a text row is drawn from its look under `chat_text_role`
// where the model gives one, which keeps the row's measure while its text stays.

#include <QStyledItemDelegate>
#include <memory>

#include "ui/chat_text.hpp"
#include "ui/file_message.hpp"
#include "ui/text_message.hpp"
#include "vocabulary.pb.h"

namespace tavirin::ui {

class MessageDelegate : public QStyledItemDelegate {
public:
    MessageDelegate();
    ~MessageDelegate() override;

    // Fills the renderer from the index it paints: whatever was measured last does not matter.
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    // The filled renderer's size hint, never wider than the view's viewport: texts wrap and
    // names are elided to it, and the row grows in height instead. A text row's size is kept
    // with its look and measured again only at another width or font.
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    // A file row's tool tip is the whole file name, and on a line of its own the whole error
    // the row shows.
    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;

    // The two renderers, which keep the state of the last row filled.
    FileMessage& file_renderer() const { return *file_; }
    TextMessage& text_renderer() const { return *text_; }

private:
    // The renderer filled with the row at `index`, or none for a message of no known kind.
    // `text` is the row's look when it is a text.
    QWidget* fill(const QModelIndex& index, const std::shared_ptr<const ChatText>& text) const;
    QWidget* fill_text(const ChatText& text) const;

    // Declared in this order so that the text renderer goes first.
    std::unique_ptr<FileMessage> file_;
    std::unique_ptr<TextMessage> text_;
};

}  // namespace tavirin::ui
