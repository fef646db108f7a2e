#pragma once
// Draws a chat row by filling one of two hidden widgets with the row's message and rendering
// it into the row, over the view's own background and selection. The row's value is a
// `voc::Message` under Qt::UserRole.

#include <QStyledItemDelegate>
#include <memory>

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
    // names are elided to it, and the row grows in height instead.
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    // A file row's tool tip is the whole file name, and on a line of its own the whole error
    // the row shows.
    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;

    // The two renderers, which keep the state of the last row filled.
    FileMessage& file_renderer() const { return *file_; }
    TextMessage& text_renderer() const { return *text_; }

private:
    // The renderer filled with `message`, or none for a message of no known kind.
    QWidget* fill(const voc::Message& message) const;

    // Declared in this order so that the text renderer goes first.
    std::unique_ptr<FileMessage> file_;
    std::unique_ptr<TextMessage> text_;
};

}  // namespace tavirin::ui
