#pragma once
// Draws a peer row as two lines of rich text: the name in a larger font over the address in a
// smaller one. The row's value is a `voc::Peer` under Qt::UserRole.

#include <QFont>
#include <QList>
#include <QStyledItemDelegate>
#include <QTextLayout>
#include <memory>
#include <vector>

#include "vocabulary.pb.h"

namespace tavirin::ui {

class PeerDelegate : public QStyledItemDelegate {
public:
    // The text of a peer row: name and address run together, a format range for each and the
    // position where the first line must end.
    struct PeerText {
        QString text;
        QList<QTextLayout::FormatRange> formats;
        std::vector<int> line_ends;
    };

    // Names of the default form are cut to their first 8 characters; the name is 3 points
    // larger and the address 3 points smaller than `font`.
    static PeerText text(const voc::Peer& peer, const QFont& font);
    // The peer's text laid out in `option`'s font, name on the first line, address on the second.
    static std::unique_ptr<QTextLayout> layout(const voc::Peer& peer,
                                               const QStyleOptionViewItem& option);

    PeerDelegate() = default;
    ~PeerDelegate() override;

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    // The laid-out text with 3 px on every side.
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

private:
    // A copy of `option` filled for the index (font, palette, state, rectangle).
    QStyleOptionViewItem prepared(const QStyleOptionViewItem& option,
                                  const QModelIndex& index) const;
};

}  // namespace tavirin::ui
