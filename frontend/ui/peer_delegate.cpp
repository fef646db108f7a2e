#include "ui/peer_delegate.hpp"

#include <spdlog/spdlog.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QPainter>
#include <algorithm>
#include <utility>

#include "rpc/meta_types.hpp"
#include "ui/default_name.hpp"

namespace tavirin::ui {
namespace {

// "user-" and the first three characters of the generated part.
constexpr int default_name_shown = 8;
constexpr qreal name_growth_pt = 3;
constexpr int margin = 3;

QFont resized(QFont font, qreal delta) {
    // A point size must stay positive; tiny fonts keep 1 pt.
    font.setPointSizeF(std::max<qreal>(1, font.pointSizeF() + delta));
    return font;
}

// A row that does not hold a peer is a broken message: it is drawn empty and logged, the window
// stays up.
voc::Peer peer_of(const QModelIndex& index) {
    const QVariant value = index.data(Qt::UserRole);
    if (value.metaType() == QMetaType::fromType<voc::Peer>()) return value.value<voc::Peer>();
    voc::Peer peer;
    if (!value.isValid() || !QMetaType::convert(value.metaType(), value.constData(),
                                                QMetaType::fromType<voc::Peer>(), &peer)) {
        spdlog::error("peer row {} holds no peer; drawn empty", index.row());
        return voc::Peer();
    }
    return peer;
}

}  // namespace

PeerDelegate::~PeerDelegate() = default;

QStyleOptionViewItem PeerDelegate::prepared(const QStyleOptionViewItem& option,
                                            const QModelIndex& index) const {
    QStyleOptionViewItem opt = option;
    initStyleOption(&opt, index);
    return opt;
}

PeerDelegate::PeerText PeerDelegate::text(const voc::Peer& peer, const QFont& font) {
    PeerText out;
    out.name = QString::fromStdString(peer.name());
    if (is_default_name(out.name)) out.name = out.name.left(default_name_shown);
    out.name_font = resized(font, name_growth_pt);
    out.address = QString::fromStdString(peer.ip());
    out.address_font = resized(font, -name_growth_pt);
    return out;
}

PeerDelegate::Lines PeerDelegate::layout(const voc::Peer& peer, const QFont& font, qreal width) {
    const PeerText t = text(peer, font);
    const QString name =
        width < 0 ? t.name : QFontMetricsF(t.name_font).elidedText(t.name, Qt::ElideRight, width);
    const qreal leading = QFontMetricsF(font).leading();
    Lines out;
    for (const auto& [line_text, line_font] :
         {std::pair{name, t.name_font}, std::pair{t.address, t.address_font}}) {
        if (line_text.isEmpty()) continue;
        auto laid = std::make_unique<QTextLayout>(line_text, line_font);
        QTextOption option = laid->textOption();
        option.setWrapMode(QTextOption::NoWrap);
        laid->setTextOption(option);
        laid->setCacheEnabled(true);
        laid->beginLayout();
        QTextLine line = laid->createLine();
        line.setPosition(QPointF(0, out.size.height() + leading));
        laid->endLayout();
        out.size.setHeight(out.size.height() + leading + line.height());
        out.size.setWidth(std::max(out.size.width(), line.naturalTextWidth()));
        out.lines.push_back(std::move(laid));
    }
    return out;
}

void PeerDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                         const QModelIndex& index) const {
    const QStyleOptionViewItem opt = prepared(option, index);
    const voc::Peer peer = peer_of(index);
    QStyle* style = opt.widget ? opt.widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, nullptr);
    const QRect inner = opt.rect.adjusted(margin, margin, -margin, -margin);
    // The text takes the painter's pen: on a selected row the palette's highlighted text colour,
    // so that it stays readable on the selection.
    painter->save();
    const bool selected = opt.state.testFlag(QStyle::State_Selected);
    painter->setPen(opt.palette.color(selected ? QPalette::HighlightedText : QPalette::Text));
    const Lines lines = layout(peer, opt.font, std::max(0, inner.width()));
    for (const auto& line : lines.lines) line->draw(painter, inner.topLeft());
    painter->restore();
}

QSize PeerDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const QStyleOptionViewItem opt = prepared(option, index);
    QSizeF size = layout(peer_of(index), opt.font).size + QSizeF(2 * margin, 2 * margin);
    // A row as wide as its longest name would widen every row past the view and leave nothing
    // to elide: the view's width is the most a row asks for.
    if (const auto* view = qobject_cast<const QAbstractItemView*>(opt.widget)) {
        size.setWidth(std::min<qreal>(size.width(), view->viewport()->width()));
    }
    return size.toSize();
}

}  // namespace tavirin::ui
