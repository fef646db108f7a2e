// The first-run prompt: on the first start the user hears that the device's name can be changed,
// and the settings dialog opens.

#include <QMessageBox>
#include <QTimer>

#include "ui/default_name.hpp"
#include "ui/main_window.hpp"
#include "ui/settings_dialog.hpp"
#include "ui/variant_value.hpp"

namespace tavirin::ui {

void MainWindow::ask_name() {
    voc::Bool asked;
    asked.set_inner(true);
    auto reply = rpc_->set_name_is_asked(asked);
    // The window as context: an answer that comes after the window is gone is dropped.
    connect(reply.get(), &rpc::Reply::finished, this,
            [this, reply](const QVariant& msg) { on_name_is_asked(msg); });
    reply->start();
}

void MainWindow::on_name_is_asked(const QVariant& reply) {
    if (variant_value<voc::Bool>(reply).inner()) return;
    auto stream = rpc_->name_state_flow();
    connect(stream.get(), &rpc::Stream::message, central_, [this, stream](const QVariant& msg) {
        const QString name = QString::fromStdString(variant_value<cli::NameRep>(msg).name());
        // A name asked about once is not asked about again in this run: OK in the dialog without
        // renaming reports the same name, which must not bring the box back.
        if (!is_default_name(name) || name == asked_name_) return;
        asked_name_ = name;
        QMessageBox::information(nullptr, QString(), tr("You can set your name in the settings"),
                                 QMessageBox::Ok, QMessageBox::NoButton);
        QTimer::singleShot(0, central_, [this] { show_settings_dialog(rpc_, this, snackbar_); });
    });
    stream->start();
}

}  // namespace tavirin::ui
