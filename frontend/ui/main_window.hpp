#pragma once
// The window a user lives in: the peer list beside the chat with the selected peer, the text line
// and the send buttons below the chat, and the toolbar with the transfer actions, the network
// chooser, Settings and the More menu. It connects to the back end when it is built and stops
// the back end before anything of it goes.

#include <QAction>
#include <QMainWindow>
#include <QMenu>
#include <QPointer>
#include <QToolButton>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "rpc/meta_types.hpp"
#include "rpc/rpc.hpp"
#include "rpc/send_arguments.hpp"

class QComboBox;
class QLineEdit;
class QListView;
class QMessageBox;
class QModelIndex;
class QSplitter;
class QToolBar;

namespace tavirin::rpc {
class KeptStream;
}
namespace tavirin::ui {
class TextLine;
}

namespace tavirin::ui {

class ChatModel;
class MessageDelegate;
class NetworksModel;
class PeerDelegate;
class PeersModel;
class Placeholder;
class Snackbar;
class StableSelectionList;

class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    // Blocks for at most 5 s while the control channel at `backend_port` becomes ready.
    // `terminate_backend` stops the back end; the destructor calls it first.
    MainWindow(rpc::PortSource backend_port, std::function<void()> terminate_backend,
               QWidget* parent = nullptr);
    ~MainWindow() override;

    // Who made a selection: files that wait for a click on a peer go only on the user's choice.
    enum class ChosenBy { user, window };
    void select_peer(const std::optional<voc::Peer>& peer, ChosenBy by = ChosenBy::user);
    // Selects the peer of the selected row again when that row, among `first`..`last`, now
    // holds another device.
    void follow_selected_peer(int first, int last);
    // Selects again the peer whose row left the list while selected, once it is listed again and
    // no other peer was chosen meanwhile. The window chose it: files waiting for a click wait on.
    void select_returned_peer();
    // "buttonSendFile" while the text line is empty, "buttonSend" while it is not.
    void update_send_buttons();
    void select_current_interface();
    void on_interface_activated(int row);

    // Sending files and texts.
    void send_or_hold(data::SendArguments args);
    // Sends the files that wait for a click on a peer to the peer of the clicked row `index`.
    void send_waiting_files(const QModelIndex& index);
    void send_urls(const voc::Peer& peer, QList<QUrl> urls);
    void send_file(const voc::Peer& peer, const QString& path);
    void choose_and_send_files();
    void send_text();

    // Transfer actions.
    void update_message_actions(const std::optional<voc::Message>& message);
    void pause_message(const voc::Message& message);
    void resume_message(const voc::Message& message);
    void remove_message(const voc::Message& message);
    void confirm_removal(const voc::Message& message, const QVariant& reply);
    void remove_incoming_file(const voc::Message& message);

    // First-run name prompt.
    void ask_name();
    void on_name_is_asked(const QVariant& reply);

    ChatModel* chat_model() const { return chat_model_.get(); }
    PeersModel* peers_model() const { return peers_model_.get(); }
    Snackbar* snackbar() const { return snackbar_; }

protected:
    void closeEvent(QCloseEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void build_form();
    QAction* setup_interface_combo();
    void on_removal_confirmed(const voc::Message& message, QMessageBox* box, int result);
    void refresh_actions_from_chat_selection();
    void refresh_actions_from_rows(int first, int last);
    // The user's act on a transfer that its row does not show yet (see `pending_acts_`).
    enum class UserAct { pause, resume };
    struct PendingAct {
        UserAct act;
        std::uint64_t click;  // tells this click from a later one of the same act
    };
    std::optional<UserAct> pending_act(const voc::Message& message) const;
    // Starts `reply`, the call of the user's `act` on `message`, and remembers the act until the
    // row shows it or the call fails.
    void start_act(const voc::Message& message, UserAct act,
                   const std::shared_ptr<rpc::Reply>& reply);
    std::optional<std::uint64_t> note_act(const voc::Message& message, UserAct act);
    void forget_acts_taken_up(const voc::Message& message);
    data::SendArguments send_target() const;
    // The peer a text goes to: the one in actionSend's data, else the open chat's.
    std::optional<voc::Peer> text_peer() const;

    std::function<void()> terminate_backend_;

    // Destroyed in reverse order once the back end has stopped, each stream and call joining its
    // thread as it goes.
    std::shared_ptr<rpc::Rpc> rpc_;
    std::unique_ptr<PeersModel> peers_model_;
    std::unique_ptr<PeerDelegate> peer_delegate_;
    std::unique_ptr<ChatModel> chat_model_;
    std::unique_ptr<MessageDelegate> message_delegate_;
    Snackbar* snackbar_ = nullptr;
    std::unique_ptr<QToolButton> more_button_;
    std::unique_ptr<QMenu> more_menu_;
    std::optional<voc::NetworkInterface> interface_;
    std::unique_ptr<NetworksModel> networks_model_;
    QPointer<QComboBox> combo_;
    std::unique_ptr<rpc::KeptStream> interface_stream_;

    // The form's widgets and actions, owned by the widget tree.
    QAction* action_pause_ = nullptr;
    QAction* action_resume_ = nullptr;
    QAction* action_delete_ = nullptr;
    QAction* action_send_file_ = nullptr;
    QAction* action_settings_ = nullptr;
    QAction* action_about_qt_ = nullptr;
    QAction* action_help_ = nullptr;
    QAction* action_send_ = nullptr;
    QWidget* central_ = nullptr;
    QSplitter* splitter_ = nullptr;
    StableSelectionList* peers_ = nullptr;
    QListView* chat_ = nullptr;
    TextLine* line_edit_ = nullptr;
    QToolButton* button_send_ = nullptr;
    QToolButton* button_send_file_ = nullptr;
    QToolBar* tb_ = nullptr;
    Placeholder* no_peers_ = nullptr;
    Placeholder* select_peer_ = nullptr;

    // A Pause or Resume the user clicked whose outcome the transfer's row does not show yet, by
    // direction and record id: a Resume until the row moves, completes or shows it paused with a
    // reason (its transfer failed; an incoming one stays Paused without one until the sender's
    // next attempt arrives), a Pause until the row shows it paused or complete. Meanwhile the
    // opposite act still means something, and its button stays enabled. An act whose call failed
    // changed nothing and is forgotten, whichever chat is open by then.
    std::map<std::pair<int, std::uint64_t>, PendingAct> pending_acts_;
    std::uint64_t clicks_ = 0;

    // The device whose row left the peer list while it was selected: its typed text stays in the
    // (disabled) text line until it is listed again and selected with it, or another peer is
    // chosen.
    std::optional<voc::U128> left_peer_;
    // True while `select_returned_peer` selects the device again: the selection is the window's.
    bool reselecting_ = false;

    // The last default name the first-run prompt asked about in this run.
    QString asked_name_;
};

}  // namespace tavirin::ui
