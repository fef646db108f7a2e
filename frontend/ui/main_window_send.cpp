// Sending files and texts from the window: drops, the file dialog and the text line.

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QLocale>
#include <QMessageBox>
#include <QMimeData>
#include <QPointer>
#include <QSettings>
#include <QTimer>
#include <algorithm>
#include <cstddef>

#include "text_limit.hpp"
#include "ui/chat_model.hpp"
#include "ui/main_window.hpp"
#include "ui/scope_exit.hpp"
#include "ui/snackbar.hpp"
#include "ui/text_line.hpp"
#include "ui/variant_value.hpp"

namespace tavirin::ui {
namespace {

bool is_local_file(const QUrl& url) {
    return QFileInfo(url.toLocalFile()).isFile();
}

voc::U128 device_id(const voc::Peer& peer) {
    return peer.has_id() ? peer.id() : voc::U128();
}

bool same_id(const voc::U128& a, const voc::U128& b) {
    return a.high() == b.high() && a.low() == b.low();
}

}  // namespace

void MainWindow::dragEnterEvent(QDragEnterEvent* event) {
    if (!event->mimeData()->hasUrls()) return;
    const QList<QUrl> urls = event->mimeData()->urls();
    if (std::any_of(urls.begin(), urls.end(), is_local_file)) event->acceptProposedAction();
}

void MainWindow::dropEvent(QDropEvent* event) {
    const QList<QUrl> urls = event->mimeData()->urls();
    if (urls.isEmpty()) return;
    event->acceptProposedAction();
    data::SendArguments args = send_target();
    args.urls = urls;
    send_or_hold(args);
}

void MainWindow::send_or_hold(data::SendArguments args) {
    if (args.peer) {
        send_urls(*args.peer, args.urls.value_or(QList<QUrl>()));
        return;
    }
    QMessageBox::information(central_, QString(),
                             tr("No peer selected. If you click on a peer some time soon, the "
                                "files will be sent to that peer."),
                             QMessageBox::Ok, QMessageBox::NoButton);
    action_send_->setData(QVariant::fromValue(args));
    QTimer::singleShot(5000, central_, [this, args] {
        if (send_target() == args) {
            action_send_->setData(
                QVariant::fromValue(data::SendArguments{args.peer, std::nullopt}));
        }
    });
}

void MainWindow::send_urls(const voc::Peer& peer, QList<QUrl> urls) {
    const auto files_end = std::partition(urls.begin(), urls.end(), is_local_file);
    if (files_end != urls.end()) {
        QMessageBox::information(central_, QString(), tr("Sending directories is not supported"),
                                 QMessageBox::Ok);
        urls.erase(files_end, urls.end());
    }
    for (const QUrl& url : urls) send_file(peer, url.toLocalFile());
}

void MainWindow::send_file(const voc::Peer& peer, const QString& path) {
    cli::SendFileReq req;
    *req.mutable_device_id() = device_id(peer);
    req.mutable_uri()->set_path_uri(path.toStdString());
    auto reply = rpc_->send_file(req);
    connect(reply.get(), &rpc::Reply::failed,
            [reply, bar = QPointer<Snackbar>(snackbar_)](const rpc::TaError& e) {
                if (bar) bar->show_error(tr("Failed to send"), e);
            });
    reply->start();
}

void MainWindow::choose_and_send_files() {
    if (!chat_model_) return;
    const voc::Peer peer = chat_model_->peer();
    QFileDialog dialog(central_, tr("Select files to send"));
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setFileMode(QFileDialog::ExistingFiles);
    QSettings settings;
    dialog.restoreGeometry(settings.value("send_dialog/geometry").toByteArray());
    dialog.restoreState(settings.value("send_dialog/state").toByteArray());
    const QString dir = settings.value("send_dialog/dir").toString();
    if (!dir.isEmpty()) dialog.setDirectory(dir);
    const ScopeExit save([&] {
        settings.setValue("send_dialog/geometry", dialog.saveGeometry());
        settings.setValue("send_dialog/state", dialog.saveState());
        settings.setValue("send_dialog/dir", dialog.directory().absolutePath());
    });
    if (dialog.exec() != QDialog::Accepted) return;
    for (const QString& path : dialog.selectedFiles()) send_file(peer, path);
}

std::optional<voc::Peer> MainWindow::text_peer() const {
    if (auto peer = send_target().peer) return peer;
    // After a drop that named no peer the data holds none while the chat stays open.
    if (chat_model_) return chat_model_->peer();
    return std::nullopt;
}

void MainWindow::send_text() {
    const auto peer = text_peer();
    if (!peer || !chat_model_) return;
    const QString text = line_edit_->full_text();
    const QByteArray utf8 = text.toUtf8();
    // No peer takes a longer text: refused here, whole, before anything goes out.
    if (static_cast<std::size_t>(utf8.size()) > max_text_bytes) {
        const QLocale locale;
        QMessageBox::information(
            central_, QString(),
            tr("This text is too long to send: it takes %1 bytes, and a text can take at most "
               "%2 bytes.")
                .arg(locale.toString(utf8.size()))
                .arg(locale.toString(static_cast<qulonglong>(max_text_bytes))),
            QMessageBox::Ok);
        return;
    }
    cli::SendTextReq req;
    req.set_text(utf8.constData(), static_cast<std::size_t>(utf8.size()));
    *req.mutable_device_id() = device_id(*peer);
    auto reply = rpc_->send_text(req);
    // The call lives until it ends, whatever the window shows meanwhile (a text the user sent is
    // never cancelled by choosing another chat); its text comes back to the line only while its
    // peer's chat is shown.
    connect(reply.get(), &rpc::Reply::failed,
            [reply, window = QPointer<MainWindow>(this), to = device_id(*peer),
             text](const rpc::TaError& e) {
                if (!window) return;
                window->snackbar_->show_error(tr("Failed to send"), e);
                const ChatModel* chat = window->chat_model_.get();
                if (chat && same_id(device_id(chat->peer()), to))
                    window->line_edit_->set_full_text(text);
            });
    reply->start();
    line_edit_->clear();
}

}  // namespace tavirin::ui
