// Sending files and texts from the window: drops, the file dialog and the text line.

#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QLocale>
#include <QMessageBox>
#include <QMimeData>
#include <QModelIndex>
#include <QPointer>
#include <QSettings>
#include <QStringList>
#include <QTimer>
#include <algorithm>
#include <cstddef>
#include <string_view>

#include "core/text_budget.hpp"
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

// What a dropped name is when the drop arrives: the file may have gone since the drag began.
enum class Dropped { file, folder, gone, other };

Dropped classify(const QUrl& url) {
    if (!url.isLocalFile()) return Dropped::other;
    const QFileInfo info(url.toLocalFile());
    if (info.isFile()) return Dropped::file;
    if (info.isDir()) return Dropped::folder;
    // A link whose target went reads as gone too.
    if (!info.exists()) return Dropped::gone;
    return Dropped::other;
}

QString shown_name(const QUrl& url) {
    return url.isLocalFile() ? QDir::toNativeSeparators(url.toLocalFile()) : url.toDisplayString();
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
    // The box is modal: a peer the window selected by itself meanwhile (the chosen device came
    // back) is the open chat's, and stays so; the files wait for the user's click beside it.
    data::SendArguments waiting = send_target();
    waiting.urls = args.urls;
    action_send_->setData(QVariant::fromValue(waiting));
    // Unclicked, the files are forgotten after a while, whichever peer is selected by then.
    QTimer::singleShot(5000, central_, [this, urls = args.urls] {
        data::SendArguments now = send_target();
        if (now.urls == urls) {
            now.urls.reset();
            action_send_->setData(QVariant::fromValue(now));
        }
    });
}

void MainWindow::send_waiting_files(const QModelIndex& index) {
    const auto waiting = send_target();
    if (!waiting.urls || !index.isValid()) return;
    const auto peer = variant_value<voc::Peer>(index.data(Qt::UserRole));
    action_send_->setData(QVariant::fromValue(data::SendArguments{peer, std::nullopt}));
    send_urls(peer, *waiting.urls);
}

void MainWindow::send_urls(const voc::Peer& peer, QList<QUrl> urls) {
    QList<QUrl> files;
    bool folders = false;
    QStringList gone;
    QStringList others;
    for (const QUrl& url : urls) {
        switch (classify(url)) {
            case Dropped::file:
                files.append(url);
                break;
            case Dropped::folder:
                folders = true;
                break;
            case Dropped::gone:
                gone.append(shown_name(url));
                break;
            case Dropped::other:
                others.append(shown_name(url));
                break;
        }
    }
    const auto tell = [this](const QString& text) {
        QMessageBox::information(central_, QString(), text, QMessageBox::Ok);
    };
    if (folders) tell(tr("Sending directories is not supported"));
    if (gone.size() == 1) tell(tr("This file no longer exists: %1").arg(gone.first()));
    if (gone.size() > 1) tell(tr("These files no longer exist:\n%1").arg(gone.join('\n')));
    if (others.size() == 1) {
        tell(tr("This is not a regular file and cannot be sent: %1").arg(others.first()));
    }
    if (others.size() > 1) {
        tell(tr("These are not regular files and cannot be sent:\n%1").arg(others.join('\n')));
    }
    for (const QUrl& url : files) send_file(peer, url.toLocalFile());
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
    // Left to itself, the dialog opens in the folder the program was started from.
    const QString dir = settings.value("send_dialog/dir").toString();
    dialog.setDirectory(dir.isEmpty() ? QDir::homePath() : dir);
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
    // Nor a text that takes more than a device keeps of one text, weighed as the receiver does.
    const TextWeight weight =
        text_weight(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())));
    if (!weight.fits()) {
        const QLocale locale;
        QMessageBox::information(
            central_, QString(),
            tr("This text is too long to send: a device keeps it in %1 bytes, and takes at most "
               "%2 bytes. There, each line break, carriage return, tab, form feed, backspace, "
               "quote or backslash counts twice, and every other control character six times.")
                .arg(locale.toString(static_cast<qulonglong>(weight.characters)))
                .arg(locale.toString(static_cast<qulonglong>(weight.most))),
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
