#include "ui/snackbar.hpp"

#include <spdlog/spdlog.h>

#include <QEvent>
#include <QPainter>
#include <QTimer>
#include <algorithm>

namespace tavirin::ui {
namespace {

constexpr int display_ms = 2000;
constexpr int bar_height = 40;
constexpr int bottom_gap = 5;
constexpr int inset = 5;
constexpr qreal side_margin_share = 0.1;
constexpr qreal corner_radius = 5;
constexpr int text_point_size = 12;
constexpr int text_inset = 2;

// Shared by every snackbar of the process; ids only find an entry again when its timer fires.
int last_id = 0;

}  // namespace

Snackbar::Snackbar(QWidget* parent) : QWidget(parent) {
    if (parent) parent->installEventFilter(this);
    place();
}

Snackbar::~Snackbar() = default;

void Snackbar::show(const QString& text) {
    const int id = ++last_id;
    // Bound to the snackbar: the timer dies with it. A coarse timer could end a notice 5 % early.
    QTimer::singleShot(display_ms, Qt::PreciseTimer, this, [this, id] { remove(id); });
    entries_.push_back({id, text});
    place();
    update();
}

void Snackbar::show_error(const QString& text, const rpc::TaError& error) {
    spdlog::error("{}, {}", text.toStdString(), error);
    if (error.is_user_friendly()) {
        show(text + QStringLiteral(", ") + QString::fromStdString(error.text()));
    } else {
        show(text);
    }
}

void Snackbar::remove(int id) {
    auto it =
        std::find_if(entries_.begin(), entries_.end(), [id](const Entry& e) { return e.id == id; });
    if (it == entries_.end()) return;
    entries_.erase(it);
    place();
    update();
}

bool Snackbar::eventFilter(QObject* watched, QEvent* event) {
    if (watched == parentWidget() && event->type() == QEvent::Resize) place();
    return QWidget::eventFilter(watched, event);
}

// Geometry is set here, on a change of content or of the parent's size, never while painting:
// a geometry change inside paintEvent schedules the next paint.
void Snackbar::place() {
    if (entries_.empty() || !parentWidget()) {
        setFixedSize(1, 1);
        return;
    }
    raise();
    const int width = parentWidget()->width();
    const int bottom = parentWidget()->height() - 1;
    const int side = static_cast<int>(side_margin_share * width);
    QRect bar(0, 0, width, bar_height);
    bar.moveBottom(bottom - bottom_gap);
    bar.adjust(side, inset, -side, -inset);
    setMinimumSize(bar.size());
    setMaximumSize(bar.size());
    setGeometry(bar);
}

void Snackbar::paintEvent(QPaintEvent*) {
    if (entries_.empty()) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(128, 128, 128, 200));
    painter.drawRoundedRect(rect(), corner_radius, corner_radius, Qt::AbsoluteSize);
    QFont font = painter.font();
    font.setPointSize(text_point_size);
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(rect().adjusted(text_inset, text_inset, -text_inset, -text_inset),
                     Qt::AlignCenter, entries_.back().text);
}

}  // namespace tavirin::ui
