#include "ui/fitted_label.hpp"

#include <QPainter>
#include <QStyle>
#include <QTextOption>
#include <cmath>

namespace tavirin::ui {
namespace {

// A wrapped label is never narrower than this many average characters.
constexpr int min_chars = 4;
// The width of a line without a limit: the toolkit keeps text positions as 26.6 fixed-point
// numbers, which a larger value would overflow.
constexpr qreal unbounded = 1 << 24;

// The text as a layout takes it: line breaks become line separators, carriage returns blanks,
// as the toolkit's own plain-text drawing does.
QString layout_text(QString text) {
    for (QChar& c : text) {
        if (c == QLatin1Char('\n')) {
            c = QChar::LineSeparator;
        } else if (c == QLatin1Char('\r')) {
            c = QLatin1Char(' ');
        }
    }
    return text;
}

int whole(qreal length) {
    return static_cast<int>(std::ceil(length));
}

}  // namespace

WrappedLabel::WrappedLabel(QWidget* parent) : QLabel(parent) {
    QSizePolicy policy = sizePolicy();
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

WrappedLabel::~WrappedLabel() = default;

const QTextLayout& WrappedLabel::laid_out(qreal width) const {
    if (layout_ && laid_width_ == width && laid_font_ == font() && laid_text_ == text())
        return *layout_;
    laid_text_ = text();
    laid_font_ = font();
    laid_width_ = width;
    layout_ = std::make_unique<QTextLayout>(layout_text(laid_text_), laid_font_);
    QTextOption option(alignment() & Qt::AlignHorizontal_Mask);
    option.setWrapMode(width < 0 ? QTextOption::NoWrap : QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout_->setTextOption(option);
    layout_->setCacheEnabled(true);
    const qreal leading = QFontMetricsF(laid_font_).leading();
    const qreal line_width = width < 0 ? unbounded : width;
    qreal y = 0;
    qreal widest = 0;
    layout_->beginLayout();
    for (QTextLine line = layout_->createLine(); line.isValid(); line = layout_->createLine()) {
        line.setLineWidth(line_width);
        line.setPosition(QPointF(0, y));
        y += line.height() + leading;
        widest = std::max(widest, line.naturalTextWidth());
    }
    layout_->endLayout();
    laid_size_ = QSizeF(widest, y - leading);
    return *layout_;
}

QSize WrappedLabel::sizeHint() const {
    laid_out(-1);
    const QMargins m = contentsMargins();
    return QSize(whole(laid_size_.width()) + m.left() + m.right(),
                 whole(laid_size_.height()) + m.top() + m.bottom());
}

QSize WrappedLabel::minimumSizeHint() const {
    const QFontMetrics metrics(font());
    const QMargins m = contentsMargins();
    return QSize(metrics.averageCharWidth() * min_chars + m.left() + m.right(),
                 metrics.height() + m.top() + m.bottom());
}

bool WrappedLabel::hasHeightForWidth() const {
    return true;
}

int WrappedLabel::heightForWidth(int width) const {
    const QMargins m = contentsMargins();
    laid_out(std::max(1, width - m.left() - m.right()));
    return whole(laid_size_.height()) + m.top() + m.bottom();
}

void WrappedLabel::paintEvent(QPaintEvent*) {
    const QRect area = contentsRect();
    const QTextLayout& layout = laid_out(std::max(1, area.width()));
    QPointF at = area.topLeft();
    const Qt::Alignment vertical = alignment() & Qt::AlignVertical_Mask;
    if (vertical & Qt::AlignVCenter) {
        at.ry() += (area.height() - laid_size_.height()) / 2;
    } else if (vertical & Qt::AlignBottom) {
        at.ry() += area.height() - laid_size_.height();
    }
    QPainter painter(this);
    painter.setPen(
        palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, foregroundRole()));
    layout.draw(&painter, at);
}

ElidedLabel::ElidedLabel(QWidget* parent) : QLabel(parent) {}

ElidedLabel::~ElidedLabel() = default;

QString ElidedLabel::shown_text() const {
    return fontMetrics().elidedText(text(), mode_, contentsRect().width());
}

QSize ElidedLabel::minimumSizeHint() const {
    const QMargins m = contentsMargins();
    return QSize(fontMetrics().horizontalAdvance(QChar(0x2026)) + m.left() + m.right(),
                 QLabel::minimumSizeHint().height());
}

void ElidedLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    style()->drawItemText(&painter, contentsRect(),
                          QStyle::visualAlignment(layoutDirection(), alignment()), palette(),
                          isEnabled(), shown_text(), foregroundRole());
}

}  // namespace tavirin::ui
