#pragma once
// Draws a peer row as two lines: the name in a larger font over the address in a smaller one.
// Each line is laid out on its own, so the address always stands whole on the second line; a
// name wider than the row ends in "…". The row's value is a `voc::Peer` under Qt::UserRole.

#include <QFont>
#include <QSizeF>
#include <QStyledItemDelegate>
#include <QTextLayout>
#include <memory>
#include <vector>

#include "vocabulary.pb.h"

namespace tavirin::ui {

class PeerDelegate : public QStyledItemDelegate {
public:
    // The two lines of a peer row and their fonts.
    struct PeerText {
        QString name;
        QFont name_font;
        QString address;
        QFont address_font;
    };

    // The laid-out lines, top to bottom; an empty name or address takes no line.
    struct Lines {
        std::vector<std::unique_ptr<QTextLayout>> lines;
        QSizeF size;
    };

    // Names of the default form are cut to their first 8 characters; the name is 3 points
    // larger and the address 3 points smaller than `font`.
    static PeerText text(const voc::Peer& peer, const QFont& font);
    // The peer's lines in `font`; a name wider than `width` is elided to it (no limit when
    // `width` is negative).
    static Lines layout(const voc::Peer& peer, const QFont& font, qreal width = -1);

    PeerDelegate() = default;
    ~PeerDelegate() override;

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    // The laid-out text with 3 px on every side, never wider than the view it is shown in.
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

private:
    // A copy of `option` filled for the index (font, palette, state, rectangle).
    QStyleOptionViewItem prepared(const QStyleOptionViewItem& option,
                                  const QModelIndex& index) const;
};

}  // namespace tavirin::ui
