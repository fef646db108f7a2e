#pragma once
// Draws a chat row by filling one of two hidden widgets with the row's message and rendering
// it into the row, over the view's own background and selection. The row's value is a
// `voc::Message` under Qt::UserRole; a text row is drawn from its look under `chat_text_role`
// where the model gives one, which keeps the row's measure while its text stays.

#include <QAbstractItemView>
#include <QElapsedTimer>
#include <QPointer>
#include <QStyledItemDelegate>
#include <chrono>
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
    // with its look and measured again only at another width or font. Measuring a text row
    // takes milliseconds: past `measuring_budget` since the event loop last ran, a text row not
    // yet measured at this width gets a provisional size (its measure at the width before, else
    // one below its true height), and the view lays its rows out again once the event loop has
    // run. Each pass measures at least one row, so the passes end.
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    // A file row's tool tip is the whole file name, and on a line of its own the whole error
    // the row shows.
    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;

    // The two renderers, which keep the state of the last row filled.
    FileMessage& file_renderer() const { return *file_; }
    TextMessage& text_renderer() const { return *text_; }

    // What the rows measured in one turn of the event loop may take: many long texts arriving
    // at once, or a resize of a chat full of them, keep the window answering in between.
    static constexpr std::chrono::milliseconds measuring_budget{25};

private:
    // Whether this turn's measuring has used up its budget; the first measuring of a turn
    // starts its clock, and the turn ends when the event loop runs again.
    bool over_budget() const;
    QSize provisional_size(const ChatText& text, int width) const;

    // The renderer filled with the row at `index`, or none for a message of no known kind.
    // `text` is the row's look when it is a text.
    QWidget* fill(const QModelIndex& index, const std::shared_ptr<const ChatText>& text) const;
    QWidget* fill_text(const ChatText& text) const;

    // Declared in this order so that the text renderer goes first.
    std::unique_ptr<FileMessage> file_;
    std::unique_ptr<TextMessage> text_;

    // Valid from the first measuring of a turn until the event loop runs again.
    mutable QElapsedTimer turn_;
    // The view that holds rows of a provisional size from this turn: it lays them out again
    // when the turn ends.
    mutable QPointer<QAbstractItemView> later_;
};

}  // namespace tavirin::ui
