// Pause, Resume and Delete of the file selected in the chat, and the box that confirms the
// removal of a partially received file.

#include <QItemSelectionModel>
#include <QListView>
#include <QMessageBox>
#include <QPushButton>
#include <algorithm>
#include <cstddef>

#include "ui/chat_model.hpp"
#include "ui/main_window.hpp"
#include "ui/snackbar.hpp"
#include "ui/variant_value.hpp"

namespace tavirin::ui {
namespace {

// Reports a failure of the call in the snackbar while `context` lives; for the chat of the
// moment, selecting another peer drops the connection, and with it the call.
void start_reporting(const std::shared_ptr<rpc::Reply>& reply, QObject* context, Snackbar* bar,
                     const QString& text) {
    QObject::connect(reply.get(), &rpc::Reply::failed, context,
                     [reply, bar, text](const rpc::TaError& e) { bar->show_error(text, e); });
    reply->start();
}

void keep_until_answered(const std::shared_ptr<rpc::Reply>& reply) {
    QObject::connect(reply.get(), &rpc::Reply::finished, [reply](const QVariant&) {});
    reply->start();
}

std::pair<int, std::uint64_t> act_key(const voc::Message& message) {
    return {static_cast<int>(message.direction()), message.id()};
}

voc::TransferStatus status_of(const voc::Message& message) {
    return message.file().transfer_status();
}

}  // namespace

std::optional<MainWindow::UserAct> MainWindow::pending_act(const voc::Message& message) const {
    const auto found = pending_acts_.find(act_key(message));
    if (found == pending_acts_.end()) return std::nullopt;
    return found->second.act;
}

std::optional<std::uint64_t> MainWindow::note_act(const voc::Message& message, UserAct act) {
    const auto status = status_of(message);
    // A Pause of a row that shows Paused is already what the row shows: no later change of the
    // row would tell that it was taken up.
    const bool shown = status == voc::TransferStatus::complete ||
                       (act == UserAct::pause && status == voc::TransferStatus::paused);
    if (shown) {
        pending_acts_.erase(act_key(message));
        return std::nullopt;
    }
    pending_acts_[act_key(message)] = PendingAct{act, ++clicks_};
    return clicks_;
}

void MainWindow::start_act(const voc::Message& message, UserAct act,
                           const std::shared_ptr<rpc::Reply>& reply) {
    const auto click = message.has_file() ? note_act(message, act) : std::nullopt;
    refresh_actions_from_chat_selection();
    // A call that failed ("not found") changed nothing: the buttons follow the row again, unless
    // a later click was remembered meanwhile. The act is the record's, not the chat's: the window
    // carries the call whichever chat is open when it ends.
    if (click) {
        connect(reply.get(), &rpc::Reply::failed, this,
                [this, key = act_key(message), click](const rpc::TaError&) {
                    const auto found = pending_acts_.find(key);
                    if (found == pending_acts_.end() || found->second.click != *click) return;
                    pending_acts_.erase(found);
                    refresh_actions_from_chat_selection();
                });
    }
    start_reporting(reply, this, snackbar_,
                    act == UserAct::pause ? tr("Failed to pause") : tr("Failed to resume"));
}

void MainWindow::forget_acts_taken_up(const voc::Message& message) {
    const auto act = pending_act(message);
    if (!act) return;
    const auto status = status_of(message);
    const bool paused = status == voc::TransferStatus::paused;
    // A Resume has ended once its transfer moves, or fails: the row is then paused with a reason
    // (the sender removed the file, the source is gone). Paused without one, an incoming Resume
    // still waits for the sender's attempt.
    const bool shown = *act == UserAct::resume ? status == voc::TransferStatus::progress ||
                                                     (paused && message.file().has_error())
                                               : paused;
    if (shown || status == voc::TransferStatus::complete) pending_acts_.erase(act_key(message));
}

void MainWindow::update_message_actions(const std::optional<voc::Message>& message) {
    if (!message || !message->has_file()) {
        for (QAction* action : {action_delete_, action_pause_, action_resume_}) {
            action->setEnabled(false);
            action->setData(QVariant::fromValue(message));
        }
        return;
    }
    for (QAction* action : {action_delete_, action_pause_, action_resume_}) {
        action->setData(QVariant::fromValue(*message));
    }
    const auto status = message->file().transfer_status();
    const bool paused = status == voc::TransferStatus::paused;
    const bool running =
        status == voc::TransferStatus::progress || status == voc::TransferStatus::indeterminate;
    // The user's last act decides where the row lags behind it: a Pause after a Resume that the
    // transfer has not taken up yet still stops it, and so does a Resume after a Pause cancel it.
    const auto act = pending_act(*message);
    action_delete_->setEnabled(paused || status == voc::TransferStatus::complete);
    action_pause_->setEnabled(running || (paused && act == UserAct::resume));
    action_resume_->setEnabled(paused || (running && act == UserAct::pause));
}

void MainWindow::refresh_actions_from_chat_selection() {
    const QModelIndexList selected = chat_->selectionModel()->selectedIndexes();
    if (selected.isEmpty()) {
        update_message_actions(std::nullopt);
    } else {
        update_message_actions(variant_value<voc::Message>(selected.first().data(Qt::UserRole)));
    }
}

void MainWindow::refresh_actions_from_rows(int first, int last) {
    if (!chat_model_) return;
    const auto& messages = chat_model_->rows();
    for (int row = std::max(first, 0); row <= last && row < static_cast<int>(messages.size());
         ++row) {
        const voc::Message& message = messages[static_cast<std::size_t>(row)];
        if (message.has_file()) forget_acts_taken_up(message);
    }
    if (!chat_->selectionModel()) return;
    const QModelIndexList rows = chat_->selectionModel()->selectedRows(0);
    if (rows.isEmpty()) return;
    const int selected = rows.first().row();
    if (selected >= first && selected <= last) {
        update_message_actions(variant_value<voc::Message>(rows.first().data(Qt::UserRole)));
    }
}

void MainWindow::pause_message(const voc::Message& message) {
    if (!chat_model_) return;
    cli::PauseFileReq req;
    req.set_id(message.id());
    if (message.direction() == voc::MessageDirection::incoming) {
        start_act(message, UserAct::pause, rpc_->pause_incoming_file(req));
    } else if (message.direction() == voc::MessageDirection::outgoing) {
        start_act(message, UserAct::pause, rpc_->pause_outgoing_file(req));
    }
}

void MainWindow::resume_message(const voc::Message& message) {
    if (!chat_model_) return;
    cli::ResumeFileReq req;
    req.set_id(message.id());
    if (message.direction() == voc::MessageDirection::incoming) {
        start_act(message, UserAct::resume, rpc_->resume_incoming_file(req));
    } else if (message.direction() == voc::MessageDirection::outgoing) {
        start_act(message, UserAct::resume, rpc_->resume_outgoing_file(req));
    }
}

void MainWindow::remove_message(const voc::Message& message) {
    if (message.direction() == voc::MessageDirection::outgoing) {
        if (!chat_model_) return;
        cli::RemoveFileReq req;
        req.set_id(message.id());
        start_reporting(rpc_->remove_outgoing_file(req), chat_model_.get(), snackbar_,
                        tr("Failed to remove"));
    } else if (message.direction() == voc::MessageDirection::incoming) {
        auto reply = rpc_->confirm_incoming_file_removal(voc::None());
        connect(reply.get(), &rpc::Reply::finished, this,
                [this, reply, message](const QVariant& msg) { confirm_removal(message, msg); });
        reply->start();
    }
}

void MainWindow::confirm_removal(const voc::Message& message, const QVariant& reply) {
    if (!variant_value<voc::Bool>(reply).inner()) {
        remove_incoming_file(message);
        return;
    }
    auto* box = new QMessageBox(central_);
    box->setWindowTitle(QString());
    box->setIcon(QMessageBox::NoIcon);
    box->setText(tr("This will remove the partially received file from your computer."));
    box->setInformativeText(tr("Do you want to continue?"));
    box->addButton(tr("&Cancel"), QMessageBox::RejectRole);
    box->addButton(tr("&Remove"), QMessageBox::AcceptRole);
    QPushButton* never_ask =
        box->addButton(tr("R&emove and don't ask anymore"), QMessageBox::AcceptRole);
    box->setDefaultButton(never_ask);
    connect(box, &QDialog::finished,
            [this, message, box](int result) { on_removal_confirmed(message, box, result); });
    box->open();
}

// The answer is the button that was clicked: the finished result of a box with custom buttons
// is no role, and Escape or the close button click "&Cancel", the one reject button.
void MainWindow::on_removal_confirmed(const voc::Message& message, QMessageBox* box, int) {
    QAbstractButton* clicked = box->clickedButton();
    const bool remove = clicked && box->buttonRole(clicked) == QMessageBox::AcceptRole;
    if (remove) {
        remove_incoming_file(message);
        if (clicked == box->defaultButton()) {
            voc::Bool off;
            off.set_inner(false);
            keep_until_answered(rpc_->set_confirm_incoming_file_removal(off));
        }
    }
    box->deleteLater();
}

// Confirmed in a box, the removal stands whatever became of the chat meanwhile (the peer may have
// left the list while the box was open): the window, not the chat, carries the call.
void MainWindow::remove_incoming_file(const voc::Message& message) {
    cli::RemoveFileReq req;
    req.set_id(message.id());
    start_reporting(rpc_->remove_incoming_file(req), this, snackbar_, tr("Failed to remove"));
}

}  // namespace tavirin::ui
