#include "ui/peer_delegate.hpp"

#include <spdlog/spdlog.h>

#include <QApplication>
#include <QPainter>
#include <QTextCharFormat>
#include <algorithm>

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
    QString name = QString::fromStdString(peer.name());
    if (is_default_name(name)) name = name.left(default_name_shown);

    QTextCharFormat name_format;
    name_format.setFont(resized(font, name_growth_pt), QTextCharFormat::FontPropertiesAll);
    out.text = name;
    out.formats.append({0, static_cast<int>(name.size()), name_format});
    out.line_ends.push_back(static_cast<int>(name.size()));

    const QString ip = QString::fromStdString(peer.ip());
    QTextCharFormat ip_format;
    ip_format.setFont(resized(font, -name_growth_pt), QTextCharFormat::FontPropertiesAll);
    out.formats.append({static_cast<int>(out.text.size()), static_cast<int>(ip.size()), ip_format});
    out.text += ip;
    return out;
}

std::unique_ptr<QTextLayout> PeerDelegate::layout(const voc::Peer& peer,
                                                  const QStyleOptionViewItem& option) {
    const PeerText t = text(peer, option.font);
    auto layout = std::make_unique<QTextLayout>(t.text, option.font);
    QTextOption text_option = layout->textOption();
    text_option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout->setTextOption(text_option);
    layout->setFormats(t.formats);

    // Each line is as wide as the longest segment, in characters; the line ends cut it short.
    int columns = t.line_ends.front();
    columns = std::max(columns, static_cast<int>(t.text.size()) - t.line_ends.back());
    for (std::size_t i = 1; i < t.line_ends.size(); ++i) {
        columns = std::max(columns, t.line_ends[i] - t.line_ends[i - 1]);
    }
    columns = std::max(columns, 1);

    const qreal leading = QFontMetricsF(option.font).leading();
    layout->setCacheEnabled(true);
    layout->beginLayout();
    qreal y = 0;
    std::size_t pending = 0;
    for (QTextLine line = layout->createLine(); line.isValid(); line = layout->createLine()) {
        line.setNumColumns(columns);
        if (pending < t.line_ends.size()) {
            const int end = t.line_ends[pending];
            const int start = line.textStart();
            if (end > start && end <= start + line.textLength()) {
                line.setNumColumns(end - start);
                ++pending;
            }
        }
        line.setPosition(QPointF(0, y + leading));
        y += leading + line.height();
    }
    layout->endLayout();
    return layout;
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
    layout(peer, opt)->draw(painter, inner.topLeft());
    painter->restore();
}

QSize PeerDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const QStyleOptionViewItem opt = prepared(option, index);
    const QRectF bounds = layout(peer_of(index), opt)->boundingRect();
    return bounds.adjusted(-margin, -margin, margin, margin).size().toSize();
}

}  // namespace tavirin::ui
