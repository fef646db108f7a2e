/*
 * Draws a centred text over a view unless a callback asks to hide it. `place` works out size and
 * position on construction, refresh, parent resize and font change; painting only draws inside the
 * result.
 */
#include "ui/placeholder.hpp"

#include <QEvent>
#include <QFontMetrics>
#include <QPainter>

namespace tavirin::ui {

Placeholder::Placeholder(std::function<bool()> hidden, const QString& text, QWidget* view)
    : QWidget(view), hidden_(std::move(hidden)), text_(text) {
    if (view) view->installEventFilter(this);
    place();
}

Placeholder::~Placeholder() = default;

void Placeholder::refresh() {
    place();
    update();
}

bool Placeholder::eventFilter(QObject* watched, QEvent* event) {
    if (watched == parentWidget() && event->type() == QEvent::Resize) place();
    return QWidget::eventFilter(watched, event);
}

void Placeholder::changeEvent(QEvent* event) {
    if (event->type() == QEvent::FontChange) place();
    QWidget::changeEvent(event);
}

// Geometry is set here, never while painting: a geometry change inside paintEvent schedules
// the next paint.
void Placeholder::place() {
    if (hidden_() || !parentWidget()) {
        setFixedSize(1, 1);
        return;
    }
    const QFontMetrics metrics(font());
    // One spare pixel on each side, which `paintEvent` takes off again: a text of 60 x 16 px gets
    // a box of 62 x 18.
    QRect box =
        QRect(0, 0, metrics.horizontalAdvance(text_), metrics.height()).adjusted(-1, -1, 1, 1);
    box.moveCenter(parentWidget()->rect().center());
    // The hidden state fixed both limits at 1 x 1; they are replaced before `setGeometry`, which
    // would otherwise be held to one pixel.
    setMinimumSize(box.size());
    setMaximumSize(box.size());
    setGeometry(box);
}

void Placeholder::paintEvent(QPaintEvent*) {
    if (hidden_()) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.drawText(rect().adjusted(1, 1, -1, -1), Qt::AlignLeft, text_);
}

}  // namespace tavirin::ui
