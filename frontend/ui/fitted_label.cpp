/*
 * Two labels that paint their own text: one wraps it and answers a height for each width, the
 * other elides it to the width it has. The wrapping label keeps its unwrapped size and its two
 * latest wrapped layouts, which size queries and painting share. Its setters drop these when the
 * line limit, the note or the cut flag changes; text and font are compared at each lookup instead.
 */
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

// Rounds up: a natural width of 50.2 cut to 50 would be too narrow for its own text and wrap it.
int whole(qreal length) {
    return static_cast<int>(std::ceil(length));
}

// Lays `layout` out in lines of `width` from `y` down, at most `limit` of them (no limit when 0),
// widening `widest` to the widest line. Returns the y below the last line; `cut` tells whether
// text was left out.
qreal lay_lines(QTextLayout& layout, qreal width, qreal y, int limit, qreal& widest, bool& cut) {
    const qreal leading = QFontMetricsF(layout.font()).leading();
    int lines = 0;
    cut = false;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        line.setPosition(QPointF(0, y));
        y += line.height() + leading;
        // The width the text takes, not the one set on the line, which is huge when nothing wraps.
        widest = std::max(widest, line.naturalTextWidth());
        // The count is at least 1 here, so a limit of 0 never matches. Reaching the limit is a cut
        // only when characters remain past this line.
        if (++lines == limit) {
            cut = line.textStart() + line.textLength() < layout.text().size();
            break;
        }
    }
    layout.endLayout();
    // Leading only separates lines, so the last one's is taken off again.
    return lines ? y - leading : y;
}

}  // namespace

WrappedLabel::WrappedLabel(QWidget* parent) : QLabel(parent) {
    QSizePolicy policy = sizePolicy();
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

WrappedLabel::~WrappedLabel() = default;

void WrappedLabel::set_line_limit(int limit) {
    if (limit == line_limit_) return;
    line_limit_ = limit;
    forget_layouts();
}

void WrappedLabel::set_cut_note(const QString& note) {
    if (note == cut_note_) return;
    cut_note_ = note;
    forget_layouts();
}

void WrappedLabel::set_cut(bool cut) {
    if (cut == cut_) return;
    cut_ = cut;
    forget_layouts();
}

bool WrappedLabel::is_cut_at(int width) const {
    const QMargins m = contentsMargins();
    // The width is kept at 1 or more because lay_out reads a negative one as "do not wrap". The
    // answer comes from the note, so it is false while no cut note is set.
    return wrapped(std::max(1, width - m.left() - m.right())).note != nullptr;
}

void WrappedLabel::forget_layouts() {
    natural_known_ = false;
    // An empty entry has no layout, so it fits no lookup and is laid out anew.
    for (Wrapped& w : wrapped_) w = Wrapped();
    updateGeometry();
    update();
}

// A negative width means no wrapping: only the text's own line breaks then end a line.
WrappedLabel::Laid WrappedLabel::lay_out(qreal width) const {
    Laid out;
    out.layout = std::make_unique<QTextLayout>(layout_text(text()), font());
    QTextOption option(alignment() & Qt::AlignHorizontal_Mask);
    option.setWrapMode(width < 0 ? QTextOption::NoWrap : QTextOption::WrapAtWordBoundaryOrAnywhere);
    out.layout->setTextOption(option);
    // Keeps the shaped text after endLayout, since the same layout is drawn at each repaint.
    out.layout->setCacheEnabled(true);
    const qreal line_width = width < 0 ? unbounded : width;
    qreal widest = 0;
    bool left_out = false;
    qreal y = lay_lines(*out.layout, line_width, 0, line_limit_, widest, left_out);
    // The note appears when the line limit left text out, or when the owner has said through
    // set_cut that the text is itself only a part.
    if ((left_out || cut_) && !cut_note_.isEmpty()) {
        QFont italic = font();
        italic.setItalic(true);
        out.note = std::make_unique<QTextLayout>(layout_text(cut_note_), italic);
        out.note->setTextOption(option);
        out.note->setCacheEnabled(true);
        // Half a blank line apart from the text.
        const qreal note_y = y + QFontMetricsF(italic).lineSpacing() / 2;
        bool note_cut = false;
        // The note has no line limit and widens the same `widest`, so the size covers text and
        // note together.
        y = lay_lines(*out.note, line_width, note_y, 0, widest, note_cut);
    }
    out.size = QSizeF(widest, y);
    return out;
}

QSizeF WrappedLabel::natural_size() const {
    // The flag is needed besides the comparisons: a new limit or note changes the size while text
    // and font stay equal.
    if (!natural_known_ || natural_text_ != text() || natural_font_ != font()) {
        natural_ = lay_out(-1).size;
        natural_text_ = text();
        natural_font_ = font();
        natural_known_ = true;
    }
    return natural_;
}

// The latest layout stands in slot 0. Asked for widths 200, 300 and 200, the third call swaps the
// first layout back without new work; a further width of 400 would replace 300, the older of the
// two. The reference holds only until the next call, which may swap or overwrite the slots.
const WrappedLabel::Laid& WrappedLabel::wrapped(qreal width) const {
    auto fits = [&](const Wrapped& w) {
        return w.laid.layout && w.width == width && w.text == text() && w.font == font();
    };
    if (fits(wrapped_[0])) return wrapped_[0].laid;
    std::swap(wrapped_[0], wrapped_[1]);
    if (!fits(wrapped_[0])) wrapped_[0] = Wrapped{lay_out(width), width, text(), font()};
    return wrapped_[0].laid;
}

QSize WrappedLabel::sizeHint() const {
    const QSizeF natural = natural_size();
    const QMargins m = contentsMargins();
    return QSize(whole(natural.width()) + m.left() + m.right(),
                 whole(natural.height()) + m.top() + m.bottom());
}

QSize WrappedLabel::minimumSizeHint() const {
    const QFontMetrics metrics(font());
    const QMargins m = contentsMargins();
    return QSize(metrics.averageCharWidth() * min_chars + m.left() + m.right(),
                 metrics.height() + m.top() + m.bottom());
}

bool WrappedLabel::hasHeightForWidth() const {
    // Does not depend on the size policy's flag, so layouts keep asking heightForWidth.
    return true;
}

int WrappedLabel::heightForWidth(int width) const {
    const QMargins m = contentsMargins();
    const int inner = std::max(1, width - m.left() - m.right());
    // As wide as the whole text or wider: the lines of the text as they stand.
    const QSizeF natural = natural_size();
    // With enough room the natural height serves, and no wrapped layout is made or pushed out of
    // its slot.
    const qreal height = inner >= natural.width() ? natural.height() : wrapped(inner).size.height();
    return whole(height) + m.top() + m.bottom();
}

void WrappedLabel::paintEvent(QPaintEvent*) {
    const QRect area = contentsRect();
    const Laid& laid = wrapped(std::max(1, area.width()));
    QPointF at = area.topLeft();
    // Without either flag the text starts at the top. Centred, a text 60 high in an area of 100
    // starts 20 down; one taller than the area starts above it and overflows both ends equally.
    const Qt::Alignment vertical = alignment() & Qt::AlignVertical_Mask;
    if (vertical & Qt::AlignVCenter) {
        at.ry() += (area.height() - laid.size.height()) / 2;
    } else if (vertical & Qt::AlignBottom) {
        at.ry() += area.height() - laid.size.height();
    }
    QPainter painter(this);
    // A text layout draws with the painter's pen, so the label's colour, enabled or disabled, must
    // be set first.
    painter.setPen(
        palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, foregroundRole()));
    laid.layout->draw(&painter, at);
    if (laid.note) laid.note->draw(&painter, at);
}

ElidedLabel::ElidedLabel(QWidget* parent) : QLabel(parent) {}

ElidedLabel::~ElidedLabel() = default;

QString ElidedLabel::shown_text() const {
    // Worked out from the current width at each call; text() stays whole.
    return fontMetrics().elidedText(text(), mode_, contentsRect().width());
}

QSize ElidedLabel::minimumSizeHint() const {
    const QMargins m = contentsMargins();
    // Wide enough for the ellipsis alone, so a layout may shrink the label below its text's width.
    return QSize(fontMetrics().horizontalAdvance(QChar(0x2026)) + m.left() + m.right(),
                 QLabel::minimumSizeHint().height());
}

void ElidedLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // visualAlignment swaps left and right in a right-to-left layout.
    style()->drawItemText(&painter, contentsRect(),
                          QStyle::visualAlignment(layoutDirection(), alignment()), palette(),
                          isEnabled(), shown_text(), foregroundRole());
}

}  // namespace tavirin::ui
