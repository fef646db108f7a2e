#include "ui/file_message.hpp"

#include <QCoreApplication>
#include <algorithm>
#include <cstdint>
#include <limits>

#include "rpc/ta_error.hpp"
#include "ui_file_message.h"

namespace tavirin::ui {
namespace {

struct BarSteps {
    int maximum;
    int value;
};

// A bar holds ints: a size that fits counts bytes, a larger one the smallest power of two that
// makes it fit, so the bar keeps at least 30 bits of the size and its share stays true at every
// size. A coarser unit shows a small file wrong: whole MiB would keep a 1.2 MB file at 0 % until
// 1 MiB had crossed, then at 100 %. A count past the size shows a full bar, not a value outside
// the range, which the bar would ignore. An empty file has no bytes to count: its bar is one step,
// empty until the file is complete and full from then on, since a range of {0, 0} is drawn as a
// busy bar that never ends.
BarSteps bar_steps(std::uint64_t size, std::uint64_t transferred, bool complete) {
    constexpr std::uint64_t bar_max = std::numeric_limits<int>::max();
    if (size == 0) return {1, complete ? 1 : 0};
    const std::uint64_t done = std::min(transferred, size);
    int shift = 0;
    while ((size >> shift) > bar_max) ++shift;
    return {static_cast<int>(size >> shift), static_cast<int>(done >> shift)};
}

}  // namespace

QString error_text(const voc::FileMessage& msg) {
    if (msg.transfer_status() != voc::paused || !msg.has_error()) return QString();
    const rpc::TaError error(msg.error());
    return error.is_user_friendly() ? QString::fromStdString(error.text())
                                    : QCoreApplication::translate("FileMessage", "Failed");
}

FileMessage::FileMessage() : ui_(std::make_unique<Ui::FileMessage>()) {
    ui_->setupUi(this);
    // A name keeps its start and its extension; a speed or an error reads from the start.
    ui_->label->set_elide_mode(Qt::ElideRight);
}

FileMessage::~FileMessage() = default;

QToolButton* FileMessage::outgoing() const {
    return ui_->outgoing;
}

QToolButton* FileMessage::incoming() const {
    return ui_->incoming;
}

void FileMessage::set_message(const voc::FileMessage& msg) {
    ui_->name->setText(QString::fromStdString(msg.file_name()));

    const BarSteps bar =
        bar_steps(msg.file_size(), msg.file_transferred(), msg.transfer_status() == voc::complete);
    ui_->progress->setRange(0, bar.maximum);
    ui_->progress->setValue(bar.value);

    ui_->label->clear();
    switch (msg.transfer_status()) {
        case voc::paused:
            ui_->complete->hide();
            ui_->paused->show();
            ui_->progressing->hide();
            if (msg.has_error()) {
                ui_->label->setStyleSheet(QStringLiteral("color: red"));
                ui_->label->setText(error_text(msg));
            }
            break;
        case voc::progress:
            ui_->complete->hide();
            ui_->paused->hide();
            ui_->progressing->show();
            ui_->label->setStyleSheet(QString());
            ui_->label->setText(
                QStringLiteral("%1 MB/s").arg(QString::number(msg.mbytes_per_sec(), 'f', 2)));
            break;
        case voc::indeterminate:
            ui_->complete->hide();
            ui_->paused->hide();
            ui_->progressing->show();
            break;
        case voc::complete:
            ui_->complete->show();
            ui_->paused->hide();
            ui_->progressing->hide();
            break;
        default:
            break;
    }
}

}  // namespace tavirin::ui
