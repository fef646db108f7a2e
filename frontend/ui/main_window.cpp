#include "ui/main_window.hpp"

#include <spdlog/spdlog.h>

#include <QComboBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QScrollBar>
#include <QSettings>
#include <QSplitter>
#include <QTimer>
#include <QToolBar>
#include <QVBoxLayout>
#include <cstddef>
#include <utility>

#include "rpc/kept_stream.hpp"
#include "ui/chat_model.hpp"
#include "ui/help.hpp"
#include "ui/message_delegate.hpp"
#include "ui/networks_model.hpp"
#include "ui/peer_delegate.hpp"
#include "ui/peers_model.hpp"
#include "ui/placeholder.hpp"
#include "ui/settings_dialog.hpp"
#include "ui/snackbar.hpp"
#include "ui/stable_selection_list.hpp"
#include "ui/text_line.hpp"
#include "ui/text_viewer.hpp"
#include "ui/variant_value.hpp"

namespace tavirin::ui {
namespace {

QIcon theme_or(const char* theme, const char* resource) {
    const QString name = QString::fromLatin1(theme);
    return QIcon::hasThemeIcon(name) ? QIcon::fromTheme(name)
                                     : QIcon(QString::fromLatin1(resource));
}

QAction* make_action(QWidget* owner, const char* object_name, const QString& text) {
    auto* action = new QAction(text, owner);
    action->setObjectName(QString::fromLatin1(object_name));
    action->setMenuRole(QAction::NoRole);
    return action;
}

// The whole schema of voc.NetworkInterface takes part in the comparison.
bool same_interface(const voc::NetworkInterface& a, const voc::NetworkInterface& b) {
    if (voc::NetworkInterface::descriptor()->field_count() != 4) {
        spdlog::critical("voc.NetworkInterface does not have 4 fields");
        std::abort();
    }
    return a.address() == b.address() && a.address_len() == b.address_len() &&
           a.type() == b.type() && a.name() == b.name();
}

bool is_device(const voc::Peer& peer, const voc::U128& id) {
    return peer.has_id() && peer.id().high() == id.high() && peer.id().low() == id.low();
}

}  // namespace

MainWindow::MainWindow(rpc::PortSource backend_port, std::function<void()> terminate_backend,
                       QWidget* parent)
    : QMainWindow(parent),
      terminate_backend_(std::move(terminate_backend)),
      rpc_(rpc::Rpc::create(backend_port)),
      peers_model_(std::make_unique<PeersModel>(rpc_)),
      peer_delegate_(std::make_unique<PeerDelegate>()),
      message_delegate_(std::make_unique<MessageDelegate>()),
      more_button_(std::make_unique<QToolButton>()),
      more_menu_(std::make_unique<QMenu>()),
      networks_model_(std::make_unique<NetworksModel>(rpc_)),
      combo_(new QComboBox) {
    build_form();
    setAcceptDrops(true);
    snackbar_ = new Snackbar(chat_);
    snackbar_->setObjectName("snackbar");
    button_send_file_->setDefaultAction(action_send_file_);
    button_send_->setDefaultAction(action_send_);

    peers_->setItemDelegate(peer_delegate_.get());
    peers_->setModel(peers_model_.get());
    chat_->setItemDelegate(message_delegate_.get());

    QAction* combo_action = setup_interface_combo();
    auto* spacer = new QWidget(tb_);
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    tb_->insertWidget(combo_action, spacer);
    more_button_->setPopupMode(QToolButton::InstantPopup);
    more_button_->setToolTip(tr("More"));
    more_button_->setIcon(QIcon(":/other.png"));
    more_menu_->addAction(action_help_);
    more_menu_->addAction(action_about_qt_);
    more_button_->setMenu(more_menu_.get());
    tb_->addWidget(more_button_.get());

    {
        QSettings settings;
        restoreGeometry(settings.value("main_window/geometry").toByteArray());
        restoreState(settings.value("main_window/state").toByteArray(), 0);
        const QByteArray split = settings.value("main_window/splitter").toByteArray();
        if (split.isEmpty()) {
            const int w = width();
            splitter_->setSizes({w / 3, 2 * w / 3});
        } else {
            splitter_->restoreState(split);
        }
    }

    no_peers_ =
        new Placeholder([this] { return peers_model_->rowCount() > 0; }, tr("No peers"), peers_);
    select_peer_ = new Placeholder(
        [this] {
            return peers_model_->rowCount() == 0 ||
                   (peers_->selectionModel() && peers_->selectionModel()->hasSelection());
        },
        tr("Select a peer"), chat_);

    connect(action_pause_, &QAction::triggered,
            [this] { pause_message(action_pause_->data().value<voc::Message>()); });
    connect(action_resume_, &QAction::triggered,
            [this] { resume_message(action_resume_->data().value<voc::Message>()); });
    connect(action_delete_, &QAction::triggered,
            [this] { remove_message(action_delete_->data().value<voc::Message>()); });
    connect(action_send_file_, &QAction::triggered, [this] { choose_and_send_files(); });
    connect(action_send_, &QAction::triggered, [this] { send_text(); });
    connect(action_settings_, &QAction::triggered,
            [this] { show_settings_dialog(rpc_, this, snackbar_); });
    connect(action_about_qt_, &QAction::triggered,
            [this] { QMessageBox::aboutQt(this, QString()); });
    connect(action_help_, &QAction::triggered, [rpc = rpc_] { show_help(rpc); });
    connect(line_edit_, &QLineEdit::textChanged, [this] { update_send_buttons(); });
    // A row shows only the start of a long text; a double-click on it shows the whole.
    connect(chat_, &QListView::activated, this, [this](const QModelIndex& index) {
        const auto message = variant_value<voc::Message>(index.data(Qt::UserRole));
        if (chat_model_ && message.has_text()) show_whole_text(message, chat_model_->peer(), this);
    });
    connect(
        peers_->selectionModel(), &QItemSelectionModel::selectionChanged,
        [this](const QItemSelection& now, const QItemSelection& before) {
            // Rows joining or leaving above the selected one move it, and the move is told
            // as a change that selects and deselects nothing: the chat, its text line and
            // the files waiting for a click stay as they are.
            if (now.isEmpty() && before.isEmpty()) return;
            const QModelIndexList selected = peers_->selectionModel()->selectedIndexes();
            if (selected.isEmpty()) {
                // A device that leaves the list for a while (a restart, a control connection
                // lost on a crowded link) comes back to what was typed for it.
                left_peer_.reset();
                if (peers_->selected_row_leaving() && chat_model_ && chat_model_->peer().has_id())
                    left_peer_ = chat_model_->peer().id();
                select_peer(std::nullopt);
            } else {
                select_peer(variant_value<voc::Peer>(selected.first().data(Qt::UserRole)),
                            reselecting_ ? ChosenBy::window : ChosenBy::user);
            }
            select_peer_->refresh();
        });
    // Files dropped without a peer wait for a click on one; a click on the selected row changes
    // no selection, and is such a click all the same.
    connect(peers_, &QListView::clicked, this,
            [this](const QModelIndex& index) { send_waiting_files(index); });
    for (auto signal : {&PeersModel::rowsInserted, &PeersModel::rowsRemoved}) {
        connect(peers_model_.get(), signal, [this] {
            no_peers_->refresh();
            select_peer_->refresh();
        });
    }
    connect(peers_model_.get(), &PeersModel::dataChanged, this,
            [this](const QModelIndex& tl, const QModelIndex& br) {
                follow_selected_peer(tl.row(), br.row());
            });
    // Once the list's update is whole: selecting opens a chat, which must not run inside the
    // model's merge.
    connect(
        peers_model_.get(), &PeersModel::rowsInserted, this, [this] { select_returned_peer(); },
        Qt::QueuedConnection);
    connect(
        peers_model_.get(), &PeersModel::dataChanged, this, [this] { select_returned_peer(); },
        Qt::QueuedConnection);
    connect(peers_model_.get(), &PeersModel::send,
            [this](const data::SendArguments& args) { send_or_hold(args); });

    select_peer(std::nullopt);
    update_send_buttons();
    QTimer::singleShot(1000, this, [this] { ask_name(); });
}

MainWindow::~MainWindow() {
    if (terminate_backend_) terminate_backend_();
    // The overlays ask the peer model, which goes before the widget tree; no selection change
    // may reach the window while its parts are going.
    delete no_peers_;
    delete select_peer_;
    peers_->selectionModel()->disconnect();
    if (chat_->selectionModel()) chat_->selectionModel()->disconnect();
    chat_->setModel(nullptr);
    peers_->setModel(nullptr);
}

void MainWindow::build_form() {
    if (objectName().isEmpty()) setObjectName("MainWindow");
    resize(853, 624);
    action_pause_ = make_action(this, "actionPause", tr("Pause"));
    action_pause_->setEnabled(false);
    action_pause_->setIcon(theme_or("media-playback-pause", ":/pause.png"));
    action_resume_ = make_action(this, "actionResume", tr("Resume"));
    action_resume_->setEnabled(false);
    action_resume_->setIcon(theme_or("media-playback-start", ":/resume.png"));
    action_delete_ = make_action(this, "actionDelete", tr("Delete"));
    action_delete_->setIcon(theme_or("edit-delete", ":/remove.png"));
    action_send_file_ = make_action(this, "actionSendFile", tr("Send File"));
    action_settings_ = make_action(this, "actionSettings", tr("Settings"));
    action_settings_->setIcon(QIcon(":/settings.png"));
    action_about_qt_ = new QAction(tr("About Qt"), this);
    action_about_qt_->setObjectName("actionAboutQt");
    action_help_ = make_action(this, "actionHelp", tr("Help"));
    action_help_->setToolTip(tr("Help"));
    action_send_ = make_action(this, "actionSend", tr("Send"));
    action_send_->setShortcut(QKeySequence(Qt::Key_Return));

    central_ = new QWidget(this);
    central_->setObjectName("centralWidget");
    auto* outer = new QVBoxLayout(central_);
    outer->setObjectName("verticalLayout_2");
    splitter_ = new QSplitter(Qt::Horizontal, central_);
    splitter_->setObjectName("splitter");
    outer->addWidget(splitter_);

    peers_ = new StableSelectionList(splitter_);
    peers_->setObjectName("peers");
    QFont font = peers_->font();
    font.setPointSize(13);
    peers_->setFont(font);
    peers_->setAcceptDrops(true);
    peers_->setDragDropOverwriteMode(true);
    peers_->setDragDropMode(QAbstractItemView::DropOnly);
    peers_->setSpacing(0);
    peers_->setWordWrap(false);
    // Rows are measured against the view's width (long names are elided to it): measure again
    // when it changes.
    peers_->setResizeMode(QListView::Adjust);

    auto* right = new QWidget(splitter_);
    right->setObjectName("layoutWidget");
    auto* column = new QVBoxLayout(right);
    column->setObjectName("verticalLayout");
    column->setContentsMargins(0, 0, 0, 0);
    chat_ = new StableSelectionList(right);
    chat_->setObjectName("chat");
    // Rows are as wide as the chat and grow in height (texts wrap, names are elided): there is
    // nothing to scroll sideways to, and the rows are measured again whenever the width changes.
    chat_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    chat_->setWordWrap(true);
    // A row may be taller than the chat (a long text): scrolling by whole rows would never show
    // its end. By pixels, a step is a line of text; the view's own step, the first row's height,
    // would move a page at each notch of the wheel and past a whole long text at an arrow click.
    chat_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    chat_->verticalScrollBar()->setSingleStep(chat_->fontMetrics().lineSpacing());
    // The rows are laid out in one pass; the delegate bounds what a pass spends measuring new
    // text rows. (A batched layout of wrapped rows starts over whenever the scroll bar it brings
    // or takes away changes their width, and never ends once the rows no longer fit.)
    column->addWidget(chat_);
    auto* row = new QHBoxLayout;
    row->setObjectName("horizontalLayout");
    line_edit_ = new TextLine(right);
    line_edit_->setObjectName("lineEdit");
    line_edit_->setPlaceholderText(tr("Text to clipboard"));
    button_send_ = new QToolButton(right);
    button_send_->setObjectName("buttonSend");
    button_send_->setText(tr("Send"));
    button_send_file_ = new QToolButton(right);
    button_send_file_->setObjectName("buttonSendFile");
    button_send_file_->setText(tr("Send File"));
    row->addWidget(line_edit_);
    row->addWidget(button_send_);
    row->addWidget(button_send_file_);
    column->addLayout(row);
    splitter_->addWidget(peers_);
    splitter_->addWidget(right);
    setCentralWidget(central_);

    tb_ = new QToolBar(this);
    tb_->setObjectName("tb");
    tb_->setWindowTitle(tr("toolBar"));
    addToolBar(Qt::TopToolBarArea, tb_);
    tb_->addAction(action_resume_);
    tb_->addAction(action_pause_);
    tb_->addAction(action_delete_);
    tb_->addAction(action_settings_);
    action_delete_->setEnabled(false);
}

void MainWindow::select_peer(const std::optional<voc::Peer>& peer, ChosenBy by) {
    const auto waiting = send_target();
    if (peer) {
        spdlog::trace("{} selected", peer->name());
        auto next = std::make_unique<ChatModel>(rpc_, *peer);
        chat_model_ = std::move(next);
        chat_->setModel(chat_model_.get());
        connect(chat_->selectionModel(), &QItemSelectionModel::selectionChanged, chat_model_.get(),
                [this] { refresh_actions_from_chat_selection(); });
        connect(chat_model_.get(), &ChatModel::dataChanged,
                [this](const QModelIndex& tl, const QModelIndex& br) {
                    refresh_actions_from_rows(tl.row(), br.row());
                });
        // A chat opened again brings its rows as new ones: what became of an act while another
        // chat was open shows there first.
        connect(chat_model_.get(), &ChatModel::rowsInserted,
                [this](const QModelIndex&, int first, int last) {
                    refresh_actions_from_rows(first, last);
                });
    } else {
        spdlog::trace("no peer selected");
        chat_->setModel(nullptr);
        chat_model_.reset();
    }
    // Files that wait for a click on a peer wait on while no peer is selected (the selected one
    // may have left the list) or the window selected one by itself (a device that came back, or
    // another at the selected row's address): only the user's own click takes them.
    const bool sends_waiting = peer && by == ChosenBy::user;
    action_send_->setData(QVariant::fromValue(
        data::SendArguments{peer, sends_waiting ? std::nullopt : waiting.urls}));
    // The text typed for a peer that left the list waits for it; any other choice clears it.
    const bool keep_text =
        peer ? left_peer_ && is_device(*peer, *left_peer_) : left_peer_.has_value();
    if (peer) left_peer_.reset();
    if (!keep_text) line_edit_->clear();
    update_message_actions(std::nullopt);
    const bool open = chat_model_ != nullptr;
    action_send_file_->setEnabled(open);
    line_edit_->setEnabled(open);
    action_send_->setEnabled(open);
    // Last, with nothing after it: sending may show a modal box, and a peer-list update during
    // the box selects again from inside this call. That inner selection is then the final word.
    if (sends_waiting && waiting.urls) send_urls(*peer, *waiting.urls);
}

void MainWindow::follow_selected_peer(int first, int last) {
    if (!chat_model_) return;
    const QModelIndexList selected = peers_->selectionModel()->selectedRows(0);
    if (selected.isEmpty()) return;
    const int row = selected.first().row();
    if (row < first || row > last) return;
    const auto now = variant_value<voc::Peer>(selected.first().data(Qt::UserRole));
    const voc::U128& was = chat_model_->peer().id();
    // Rows are keyed by address: another device at the same address (a reinstall, a reused
    // lease) takes the row over, and the chat and the text line must follow it.
    if (now.id().high() != was.high() || now.id().low() != was.low())
        select_peer(now, ChosenBy::window);
}

void MainWindow::select_returned_peer() {
    if (!left_peer_ || peers_->selectionModel()->hasSelection()) return;
    const auto& rows = peers_model_->rows();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (is_device(rows[i], *left_peer_)) {
            const bool was = std::exchange(reselecting_, true);
            peers_->selectionModel()->setCurrentIndex(peers_model_->index(static_cast<int>(i)),
                                                      QItemSelectionModel::ClearAndSelect);
            reselecting_ = was;
            return;
        }
    }
}

void MainWindow::update_send_buttons() {
    const bool empty = line_edit_->text().isEmpty();
    button_send_file_->setVisible(empty);
    button_send_->setVisible(!empty);
}

QAction* MainWindow::setup_interface_combo() {
    combo_->setObjectName("interfaces");
    combo_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    combo_->setModel(networks_model_.get());
    QAction* action = tb_->insertWidget(action_settings_, combo_);
    interface_stream_ = std::make_unique<rpc::KeptStream>(
        "interface", [rpc = rpc_] { return rpc->network_interface_state_flow(); },
        [this](const QVariant& msg) {
            interface_ = variant_value<cli::NetworkInterfaceRep>(msg).inner();
            select_current_interface();
        },
        [](rpc::StreamEnd) {});
    connect(networks_model_.get(), &NetworksModel::changed, [this] {
        if (interface_) select_current_interface();
    });
    connect(combo_, &QComboBox::activated, [this](int row) { on_interface_activated(row); });
    interface_stream_->start();
    return action;
}

void MainWindow::select_current_interface() {
    if (!interface_) return;
    const auto& rows = networks_model_->rows();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (same_interface(rows[i], *interface_)) {
            combo_->setCurrentIndex(static_cast<int>(i));
            return;
        }
    }
}

void MainWindow::on_interface_activated(int row) {
    const auto& rows = networks_model_->rows();
    if (static_cast<std::size_t>(static_cast<unsigned>(row)) >= rows.size()) return;
    cli::SetNetworkInterfaceReq req;
    *req.mutable_inner() = rows[static_cast<std::size_t>(row)];
    auto reply = rpc_->set_network_interface(req);
    connect(reply.get(), &rpc::Reply::finished, central_, [reply](const QVariant&) {});
    reply->start();
}

void MainWindow::closeEvent(QCloseEvent* event) {
    QSettings settings;
    settings.setValue("main_window/geometry", saveGeometry());
    settings.setValue("main_window/state", saveState(0));
    settings.setValue("main_window/splitter", splitter_->saveState());
    QMainWindow::closeEvent(event);
}

data::SendArguments MainWindow::send_target() const {
    return variant_value<data::SendArguments>(action_send_->data());
}

}  // namespace tavirin::ui
