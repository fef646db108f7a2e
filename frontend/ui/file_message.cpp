#include "ui/file_message.hpp"

#include <QCoreApplication>

#include "rpc/ta_error.hpp"
#include "ui_file_message.h"

namespace tavirin::ui {
namespace {

// Below one MiB the bar counts bytes, from there whole MiB, so that it fits 32 bits.
constexpr std::uint64_t mib_threshold = 1u << 20;
constexpr int mib_shift = 20;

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

    std::uint64_t maximum = msg.file_size();
    std::uint64_t value = msg.file_transferred();
    if (msg.file_size() >= mib_threshold) {
        maximum >>= mib_shift;
        value >>= mib_shift;
    }
    ui_->progress->setRange(0, static_cast<int>(maximum));
    ui_->progress->setValue(static_cast<int>(value));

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
