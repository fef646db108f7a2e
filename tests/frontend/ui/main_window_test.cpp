#include "ui/main_window.hpp"

#include <google/protobuf/util/message_differencer.h>
#include <sys/stat.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QDragEnterEvent>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QGuiApplication>
#include <QHelpEvent>
#include <QLineEdit>
#include <QListView>
#include <QLocale>
#include <QMessageBox>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QSettings>
#include <QSplitter>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>
#include <QToolButton>
#include <QToolTip>
#include <QWheelEvent>
#include <QWindow>
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <map>
#include <optional>
#include <set>

#include "paint_recorder.hpp"
#include "text_limit.hpp"
#include "ui/chat_model.hpp"
#include "ui/file_message.hpp"
#include "ui/message_delegate.hpp"
#include "ui/peers_model.hpp"
#include "ui/placeholder.hpp"
#include "ui/scope_exit.hpp"
#include "ui/settings_dialog.hpp"
#include "ui/snackbar.hpp"
#include "ui/variant_value.hpp"
#include "ui_fixture.hpp"

namespace tavirin::ui::testing {
namespace {

using test::message_ptr;

voc::Message file_message(voc::MessageDirection direction, std::uint64_t id,
                          voc::TransferStatus status) {
    voc::Message m;
    m.set_id(id);
    m.set_direction(direction);
    m.mutable_file()->set_file_name("f" + std::to_string(id));
    m.mutable_file()->set_transfer_status(status);
    return m;
}

voc::Bool boolean(bool value) {
    voc::Bool b;
    b.set_inner(value);
    return b;
}

// Acts on the next modal widget from the event loop, as a user would; gives up after 5 s. The
// timer is the application's: one whose deletion no event loop reached before the end goes with
// the application, not as a leak.
void when_modal(std::function<void(QWidget*)> act, QWidget* skip = nullptr) {
    auto* timer = new QTimer(QCoreApplication::instance());
    auto clock = std::make_shared<QElapsedTimer>();
    clock->start();
    timer->setInterval(0);
    QObject::connect(timer, &QTimer::timeout, [timer, act, skip, clock] {
        QWidget* modal = QApplication::activeModalWidget();
        if ((modal && modal != skip) || clock->elapsed() > 5000) {
            timer->stop();
            timer->deleteLater();
            if (modal && modal != skip) act(modal);
        }
    });
    timer->start();
}

// Records the text of the next message box and closes it.
void close_box(QString* text) {
    when_modal([text](QWidget* w) {
        if (auto* box = qobject_cast<QMessageBox*>(w)) *text = box->text();
        w->close();
    });
}

class WindowTest : public RpcTest {
protected:
    WindowTest() {
        QSettings().clear();
        // The first-run prompt stays quiet unless a test asks for it.
        server.answer("SetNameIsAsked", boolean(true));
    }

    std::unique_ptr<MainWindow> make_window() {
        return std::make_unique<MainWindow>([this] { return server.port(); },
                                            [this] { ++terminated; });
    }

    // A window whose peer list shows `peers`.
    std::unique_ptr<MainWindow> window_with(const std::vector<voc::Peer>& peers) {
        server.open_with("PeersStateFlow", {message_ptr(peers_rep(peers))});
        auto w = make_window();
        EXPECT_TRUE(wait_gui([&] { return w->peers_model()->rowCount() == int(peers.size()); }));
        return w;
    }

    static QListView* view(MainWindow& w, const char* name) {
        return w.findChild<QListView*>(name);
    }
    static QAction* action(MainWindow& w, const char* name) { return w.findChild<QAction*>(name); }
    static void select_row(MainWindow& w, int row) {
        QListView* peers = view(w, "peers");
        peers->selectionModel()->select(peers->model()->index(row, 0),
                                        QItemSelectionModel::ClearAndSelect);
    }

    int terminated = 0;
};

TEST_F(WindowTest, FirstStartSplitsOneThirdAndTheKeysComeBackOnTheNextStart) {
    {
        auto w = make_window();
        EXPECT_EQ(w->size(), QSize(853, 624));
        w->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
        // The set sizes (284, 568) are scaled to the splitter's own width when it is laid out.
        const QList<int> sizes = w->findChild<QSplitter*>("splitter")->sizes();
        ASSERT_EQ(sizes.size(), 2);
        EXPECT_NEAR(sizes[1], 2 * sizes[0], 3);
        w->findChild<QSplitter*>("splitter")->setSizes({500, 300});
        w->resize(700, 500);
        w->close();
        const QSettings settings;
        for (const char* key :
             {"main_window/geometry", "main_window/state", "main_window/splitter"})
            EXPECT_FALSE(settings.value(key).toByteArray().isEmpty()) << key;
        w.reset();
        EXPECT_EQ(terminated, 1);
    }
    auto w = make_window();
    EXPECT_EQ(w->size(), QSize(700, 500));
    w->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
    const QList<int> sizes = w->findChild<QSplitter*>("splitter")->sizes();
    EXPECT_GT(sizes[0], sizes[1]);
}

TEST_F(WindowTest, ASelectedPeerThatLeavesTheListClosesTheChat) {
    auto w = window_with({peer("10.0.0.1", "a", 1)});
    EXPECT_FALSE(action(*w, "actionSendFile")->isEnabled());
    select_row(*w, 0);
    ASSERT_NE(w->chat_model(), nullptr);
    EXPECT_TRUE(server.wait_for_open_streams("ChatStateFlow", 1));
    auto* line = w->findChild<QLineEdit*>("lineEdit");
    EXPECT_TRUE(line->isEnabled());
    EXPECT_TRUE(action(*w, "actionSend")->isEnabled());
    line->setText("draft");

    server.push("PeersStateFlow", peers_rep({}));
    ASSERT_TRUE(wait_gui([&] { return w->chat_model() == nullptr; }));
    EXPECT_EQ(view(*w, "chat")->model(), nullptr);
    EXPECT_FALSE(line->isEnabled());
    // Kept for the device's return, and nothing can send it meanwhile.
    EXPECT_EQ(line->text(), "draft");
    EXPECT_FALSE(action(*w, "actionSendFile")->isEnabled());
    EXPECT_FALSE(action(*w, "actionSend")->isEnabled());
}

// "Select a peer" shows over the chat while it is not shrunk to its hidden 1 x 1 px.
bool select_a_peer_shown(MainWindow& w) {
    for (QObject* child : w.findChild<QListView*>("chat")->children()) {
        if (auto* placeholder = dynamic_cast<Placeholder*>(child))
            return placeholder->size() != QSize(1, 1);
    }
    return false;
}

// The user clicks a row: the row becomes the view's current row as well as the selected one,
// which a single-selection view hands on to a neighbour when the row goes.
void click_row(MainWindow& w, int row) {
    QListView* peers = w.findChild<QListView*>("peers");
    const QRect rect = peers->visualRect(peers->model()->index(row, 0));
    QTest::mouseClick(peers->viewport(), Qt::LeftButton, Qt::NoModifier, rect.center());
}

// Shown, the first peer's chat opened by a click and "draft" typed for it.
void draft_for_first_peer(MainWindow& w) {
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    click_row(w, 0);
    ASSERT_NE(w.chat_model(), nullptr);
    w.findChild<QLineEdit*>("lineEdit")->setText("draft");
}

// A text written for one device must never go to another: when the chosen row goes, nothing is
// chosen in its place; only a new device id at the chosen row's address takes the chat over.
struct SelectionCase {
    const char* what;
    int row;  // of a, b, c at 10.0.0.1, .2 and .3, with ids 1, 2 and 3
    std::vector<voc::Peer> next;
    std::uint64_t chat_with;  // 0: no chat
    int row_after;            // the selected row with the chat
    const char* line_after;   // the text line, "draft" before
};

void PrintTo(const SelectionCase& c, std::ostream* os) {
    *os << c.what;
}

class SelectionTest : public WindowTest, public ::testing::WithParamInterface<SelectionCase> {};

TEST_P(SelectionTest, TheSelectionNeverMovesToAnotherDeviceByItself) {
    const SelectionCase& c = GetParam();
    auto w =
        window_with({peer("10.0.0.1", "a", 1), peer("10.0.0.2", "b", 2), peer("10.0.0.3", "c", 3)});
    w->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
    EXPECT_TRUE(select_a_peer_shown(*w));
    click_row(*w, c.row);
    ASSERT_NE(w->chat_model(), nullptr);
    EXPECT_EQ(view(*w, "peers")->currentIndex().row(), c.row);
    ASSERT_TRUE(server.wait_for_open_streams("ChatStateFlow", 1));
    auto* line = w->findChild<QLineEdit*>("lineEdit");
    line->setText("draft");

    server.push("PeersStateFlow", peers_rep(c.next));
    auto listed = [&] {
        const auto& rows = w->peers_model()->rows();
        return std::equal(rows.begin(), rows.end(), c.next.begin(), c.next.end(),
                          [](const voc::Peer& x, const voc::Peer& y) {
                              return x.ip() == y.ip() && x.id().low() == y.id().low();
                          });
    };
    ASSERT_TRUE(wait_gui([&] {
        return listed() &&
               (c.chat_with == 0 ||
                (w->chat_model() && w->chat_model()->peer().id().low() == c.chat_with &&
                 view(*w, "peers")->selectionModel()->isRowSelected(c.row_after, QModelIndex())));
    }));
    QCoreApplication::processEvents();
    const QModelIndexList selected = view(*w, "peers")->selectionModel()->selectedIndexes();
    if (c.chat_with == 0) {
        EXPECT_TRUE(selected.isEmpty()) << "row " << selected.first().row() << " selected";
        EXPECT_EQ(w->chat_model(), nullptr);
        EXPECT_EQ(view(*w, "chat")->model(), nullptr);
        EXPECT_FALSE(action(*w, "actionSendFile")->isEnabled());
        EXPECT_FALSE(action(*w, "actionSend")->isEnabled());
        EXPECT_FALSE(line->isEnabled());
        EXPECT_TRUE(select_a_peer_shown(*w));
        EXPECT_EQ(server.calls("ChatStateFlow"), 1u);
    } else {
        ASSERT_EQ(selected.size(), 1);
        EXPECT_EQ(selected.first().row(), c.row_after);
        EXPECT_TRUE(line->isEnabled());
        EXPECT_FALSE(select_a_peer_shown(*w));
        ASSERT_TRUE(server.wait_for_calls("ChatStateFlow", 2));
        EXPECT_EQ(server.requests_of<cli::ChatReq>("ChatStateFlow").at(1).deviceid().low(),
                  c.chat_with);
    }
    EXPECT_EQ(line->text(), c.line_after);

    // Return on the next text reaches no device but the one shown.
    line->setText("next");
    QTest::keyClick(line, Qt::Key_Return);
    if (c.chat_with == 0) {
        QCoreApplication::processEvents();
        EXPECT_EQ(server.calls("SendText"), 0u);
    } else {
        ASSERT_TRUE(server.wait_for_calls("SendText", 1));
        EXPECT_EQ(server.requests_of<cli::SendTextReq>("SendText").at(0).device_id().low(),
                  c.chat_with);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SelectionTest,
    ::testing::Values(SelectionCase{"TheFirstLeaves",
                                    0,
                                    {peer("10.0.0.2", "b", 2), peer("10.0.0.3", "c", 3)},
                                    0,
                                    -1,
                                    "draft"},
                      SelectionCase{"TheMiddleLeaves",
                                    1,
                                    {peer("10.0.0.1", "a", 1), peer("10.0.0.3", "c", 3)},
                                    0,
                                    -1,
                                    "draft"},
                      SelectionCase{"TheLastLeaves",
                                    2,
                                    {peer("10.0.0.1", "a", 1), peer("10.0.0.2", "b", 2)},
                                    0,
                                    -1,
                                    "draft"},
                      // The same device, listed again under its new address.
                      SelectionCase{"TheMiddleMovesToAnotherAddress",
                                    1,
                                    {peer("10.0.0.1", "a", 1), peer("10.0.0.3", "c", 3),
                                     peer("10.0.0.4", "b", 2)},
                                    2,
                                    2,
                                    "draft"},
                      SelectionCase{"ANewDeviceAtTheMiddlesAddress",
                                    1,
                                    {peer("10.0.0.1", "a", 1), peer("10.0.0.2", "b2", 9),
                                     peer("10.0.0.3", "c", 3)},
                                    9,
                                    1,
                                    ""}),
    [](const ::testing::TestParamInfo<SelectionCase>& info) { return info.param.what; });

// A device can leave the list for a few seconds (a restart, a control connection lost on a
// crowded link). What was typed for it waits, unsendable, and comes back with the device, which
// is selected again, unless the user chose another meanwhile.
TEST_F(WindowTest, APeerThatLeavesForAWhileComesBackWithItsTypedText) {
    const voc::Peer a = peer("10.0.0.1", "a", 1);
    const voc::Peer b = peer("10.0.0.2", "b", 2);
    struct Case {
        const char* what;
        std::vector<voc::Peer> meanwhile;  // the list while a is gone
        int chosen;                        // the row of it the user clicks, -1 none
        std::vector<voc::Peer> back;       // the list once a is back
        std::uint64_t chat_with;           // the device of the chat at the end
        const char* line;                  // the text line at the end
    };
    const Case cases[] = {
        {"a comes back", {b}, -1, {a, b}, 1, "draft"},
        {"a comes back to an empty list", {}, -1, {a}, 1, "draft"},
        {"a comes back under another address", {b}, -1, {b, peer("10.0.0.3", "a", 1)}, 1, "draft"},
        {"another was chosen meanwhile", {b}, 0, {a, b}, 2, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto w = window_with({a, b});
        ASSERT_NO_FATAL_FAILURE(draft_for_first_peer(*w));
        auto* line = w->findChild<QLineEdit*>("lineEdit");
        const std::size_t texts = server.calls("SendText");

        server.push("PeersStateFlow", peers_rep(c.meanwhile));
        ASSERT_TRUE(wait_gui([&] { return w->chat_model() == nullptr; }));
        EXPECT_EQ(line->text(), "draft");
        EXPECT_FALSE(line->isEnabled());
        EXPECT_FALSE(action(*w, "actionSend")->isEnabled());
        action(*w, "actionSend")->trigger();
        if (c.chosen >= 0) {
            click_row(*w, c.chosen);
            ASSERT_TRUE(wait_gui([&] { return w->chat_model() != nullptr; }));
        }

        server.push("PeersStateFlow", peers_rep(c.back));
        ASSERT_TRUE(wait_gui([&] {
            return w->peers_model()->rowCount() == int(c.back.size()) && w->chat_model() &&
                   w->chat_model()->peer().id().low() == c.chat_with;
        }));
        QCoreApplication::processEvents();
        ASSERT_NE(w->chat_model(), nullptr);
        EXPECT_EQ(w->chat_model()->peer().id().low(), c.chat_with);
        const QModelIndexList selected = view(*w, "peers")->selectionModel()->selectedRows();
        ASSERT_EQ(selected.size(), 1);
        EXPECT_EQ(variant_value<voc::Peer>(selected.first().data(Qt::UserRole)).id().low(),
                  c.chat_with);
        EXPECT_EQ(line->text(), c.line);
        EXPECT_TRUE(line->isEnabled());
        EXPECT_EQ(server.calls("SendText"), texts);

        // The text goes to the device it was typed for, and only now.
        line->setText(line->text() + "!");
        QTest::keyClick(line, Qt::Key_Return);
        ASSERT_TRUE(server.wait_for_calls("SendText", texts + 1));
        const auto sent = server.requests_of<cli::SendTextReq>("SendText").back();
        EXPECT_EQ(sent.device_id().low(), c.chat_with);
        EXPECT_EQ(sent.text(), std::string(c.line) + "!");
    }
}

// A device joining or leaving above the chosen one once opened the chosen chat again: the typed
// text was wiped and the chat model replaced (its scroll position lost with it). Rows moving
// around the chosen one leave its chat as it is.
TEST_F(WindowTest, RowsMovingAroundTheSelectedPeerLeaveItsChatAsItIs) {
    const voc::Peer alpha = peer("10.0.0.1", "alpha", 1);
    const voc::Peer bravo = peer("10.0.0.2", "bravo", 2);
    const voc::Peer charlie = peer("10.0.0.3", "charlie", 3);
    const voc::Peer delta = peer("10.0.0.4", "delta", 4);
    struct Case {
        const char* what;
        std::vector<voc::Peer> next;
    };
    const Case cases[] = {
        {"a device above leaves", {charlie, delta}},
        {"a device above joins", {alpha, bravo, charlie, delta}},
        {"a device below leaves", {bravo, charlie}},
    };
    std::vector<voc::Message> rows;
    for (std::uint64_t id = 1; id <= 20; ++id)
        rows.push_back(file_message(voc::incoming, id, voc::complete));
    server.open_with("ChatStateFlow", {message_ptr(chat_rep(rows))});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto w = window_with({bravo, charlie, delta});
        w->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
        click_row(*w, 1);
        ASSERT_TRUE(wait_gui([&] { return w->chat_model() && w->chat_model()->rowCount() == 20; }));
        const ChatModel* chat_model = w->chat_model();
        const std::size_t opened = server.calls("ChatStateFlow");
        QScrollBar* scroll = view(*w, "chat")->verticalScrollBar();
        EXPECT_TRUE(wait_gui([&] { return scroll->maximum() > 0; }));
        scroll->setValue(scroll->maximum() / 2);
        const int scrolled = scroll->value();
        auto* line = w->findChild<QLineEdit*>("lineEdit");
        line->setText("half-typed note for charlie");

        server.push("PeersStateFlow", peers_rep(c.next));
        ASSERT_TRUE(wait_gui([&] { return w->peers_model()->rowCount() == int(c.next.size()); }));
        QCoreApplication::processEvents();
        const QModelIndexList selected = view(*w, "peers")->selectionModel()->selectedRows();
        ASSERT_EQ(selected.size(), 1);
        EXPECT_EQ(variant_value<voc::Peer>(selected.first().data(Qt::UserRole)).name(), "charlie");
        EXPECT_EQ(line->text(), "half-typed note for charlie");
        EXPECT_EQ(w->chat_model(), chat_model) << "the chat model was replaced";
        EXPECT_EQ(server.calls("ChatStateFlow"), opened);
        EXPECT_EQ(scroll->value(), scrolled);
    }
}

// One device's name over gRPC's 4 MiB default once quit every window on the network.
TEST_F(WindowTest, APeerListAboveFourMiBIsShownAndAFailedStreamIsOpenedAgain) {
    const std::string huge(5 << 20, 'n');
    server.open_with("PeersStateFlow", {message_ptr(peers_rep({peer("10.0.0.1", huge, 1)}))});
    LogCapture log;
    auto w = make_window();
    ASSERT_TRUE(wait_gui([&] { return w->peers_model()->rowCount() == 1; }));
    EXPECT_EQ(w->peers_model()->rows()[0].name().size(), huge.size());

    // A failure on the way is logged and the stream comes back with the whole list.
    ASSERT_TRUE(server.wait_for_open_streams("PeersStateFlow", 1));
    server.open_with("PeersStateFlow", {message_ptr(peers_rep({peer("10.0.0.2", "b", 2)}))});
    server.end_streams("PeersStateFlow", grpc::Status(grpc::StatusCode::INTERNAL, "broken"));
    ASSERT_TRUE(wait_gui([&] {
        return w->peers_model()->rowCount() == 1 && w->peers_model()->rows()[0].name() == "b";
    }));
    EXPECT_EQ(server.calls("PeersStateFlow"), 2u);
    EXPECT_NE(log.text().find("error peers stream failed (13 broken); opening it again"),
              std::string::npos)
        << log.text().substr(0, 2000);
    EXPECT_EQ(log.text().find("peers stream ended"), std::string::npos);
}

TEST_F(WindowTest, AChatAboveFourMiBIsShownAndAFailedChatStreamIsOpenedAgain) {
    voc::Message big;
    big.set_id(1);
    big.set_direction(voc::incoming);
    big.mutable_text()->set_text(std::string(5 << 20, 't'));
    server.open_with("ChatStateFlow", {message_ptr(chat_rep({big}))});
    auto w = window_with({peer("10.0.0.1", "a", 1)});
    select_row(*w, 0);
    ASSERT_TRUE(wait_gui([&] { return w->chat_model()->rowCount() == 1; }));

    ASSERT_TRUE(server.wait_for_open_streams("ChatStateFlow", 1));
    voc::Message more = big;
    more.set_id(2);
    server.open_with("ChatStateFlow", {message_ptr(chat_rep({big, more}))});
    server.end_streams("ChatStateFlow",
                       grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "too large"));
    ASSERT_TRUE(wait_gui([&] { return w->chat_model()->rowCount() == 2; }));
    const auto asked = server.requests_of<cli::ChatReq>("ChatStateFlow");
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[1].deviceid().low(), 1u);
}

// Rows are keyed by address: a new device there (a reinstall, a reused lease) must not leave
// the chat and the text line with the old one.
TEST_F(WindowTest, ANewDeviceUnderTheSelectedRowTakesTheChatAndTheTexts) {
    auto w = window_with({peer("10.0.0.1", "a", 1), peer("10.0.0.2", "b", 5)});
    select_row(*w, 0);
    ASSERT_TRUE(server.wait_for_open_streams("ChatStateFlow", 1));
    auto* line = w->findChild<QLineEdit*>("lineEdit");

    // Another row changing leaves the chat alone.
    server.push("PeersStateFlow", peers_rep({peer("10.0.0.1", "a", 1), peer("10.0.0.2", "b", 6)}));
    ASSERT_TRUE(wait_gui([&] { return w->peers_model()->rows()[1].id().low() == 6; }));
    EXPECT_EQ(server.calls("ChatStateFlow"), 1u);

    server.push("PeersStateFlow", peers_rep({peer("10.0.0.1", "a2", 2), peer("10.0.0.2", "b", 6)}));
    ASSERT_TRUE(wait_gui([&] { return w->chat_model()->peer().id().low() == 2; }));
    ASSERT_TRUE(server.wait_for_calls("ChatStateFlow", 2));
    EXPECT_EQ(server.requests_of<cli::ChatReq>("ChatStateFlow").at(1).deviceid().low(), 2u);
    EXPECT_TRUE(server.wait_for_cancelled("ChatStateFlow", 1));
    EXPECT_TRUE(view(*w, "peers")->selectionModel()->isRowSelected(0, QModelIndex()));
    EXPECT_TRUE(line->isEnabled());

    line->setText("hello");
    action(*w, "actionSend")->trigger();
    ASSERT_TRUE(server.wait_for_calls("SendText", 1));
    EXPECT_EQ(server.requests_of<cli::SendTextReq>("SendText").at(0).device_id().low(), 2u);
}

TEST_F(WindowTest, TheSendButtonsSwapOnTheFirstAndLastCharacter) {
    auto w = window_with({peer("10.0.0.1", "a", 1)});
    select_row(*w, 0);
    auto* send = w->findChild<QToolButton*>("buttonSend");
    auto* send_file = w->findChild<QToolButton*>("buttonSendFile");
    EXPECT_TRUE(send->isHidden());
    EXPECT_FALSE(send_file->isHidden());
    w->findChild<QLineEdit*>("lineEdit")->setText("x");
    EXPECT_FALSE(send->isHidden());
    EXPECT_TRUE(send_file->isHidden());
    w->findChild<QLineEdit*>("lineEdit")->clear();
    EXPECT_TRUE(send->isHidden());
}

// Send File opens in the user's home folder, wherever the program was started from; then in the
// folder the user left it in.
TEST_F(WindowTest, TheSendFileDialogOpensInTheHomeFolderThenWhereItWasLeft) {
    QTemporaryDir started_in;
    QTemporaryDir left_in;
    const QString was = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(started_in.path()));
    const ScopeExit back([&] { QDir::setCurrent(was); });
    ASSERT_NE(QDir::homePath(), QDir::currentPath());
    auto w = window_with({peer("10.0.0.1", "a", 1)});
    select_row(*w, 0);
    // Opens the dialog, notes where it opened, moves it to `move_to` if any and closes it.
    auto open = [&](const QString& move_to = QString()) {
        QString opened;
        when_modal([&](QWidget* d) {
            auto* files = qobject_cast<QFileDialog*>(d);
            ASSERT_NE(files, nullptr);
            opened = files->directory().absolutePath();
            if (!move_to.isEmpty()) files->setDirectory(move_to);
            files->reject();
        });
        action(*w, "actionSendFile")->trigger();
        return opened.toStdString();
    };
    EXPECT_EQ(open(left_in.path()), QDir::homePath().toStdString()) << "first";
    EXPECT_EQ(open(), left_in.path().toStdString()) << "again";
    EXPECT_EQ(server.calls("SendFile"), 0u);
}

voc::NetworkInterface interface(const std::string& address, const std::string& name) {
    voc::NetworkInterface i;
    i.set_address(address);
    i.set_address_len(24);
    i.set_name(name);
    i.set_type(voc::Ethernet);
    return i;
}

// The reported interface arrives before the list: the chooser waits for the list, then shows it.
TEST_F(WindowTest, TheChooserShowsTheReportedInterfaceAndAPickSendsItOnce) {
    cli::NetworkInterfaceRep current;
    *current.mutable_inner() = interface("10.0.0.5", "eth1");
    server.open_with("NetworkInterfaceStateFlow", {message_ptr(current)});
    auto w = make_window();
    auto* combo = w->findChild<QComboBox*>();
    ASSERT_NE(combo, nullptr);
    ASSERT_TRUE(server.wait_for_open_streams("NetworkInterfacesStateFlow", 1));
    EXPECT_EQ(combo->currentIndex(), -1);

    cli::NetworkInterfacesRep list;
    *list.add_inner() = interface("10.0.0.4", "eth0");
    *list.add_inner() = interface("10.0.0.5", "eth1");
    *list.add_inner() = interface("10.0.0.5", "eth2");
    server.push("NetworkInterfacesStateFlow", list);
    ASSERT_TRUE(wait_gui([&] { return combo->currentIndex() == 1; }));

    // Rows out of range start no call at all.
    emit combo->activated(7);
    emit combo->activated(-1);
    emit combo->activated(2);
    ASSERT_TRUE(server.wait_for_calls("SetNetworkInterface", 1));
    EXPECT_EQ(server.calls("SetNetworkInterface"), 1u);
    const auto req = server.requests_of<cli::SetNetworkInterfaceReq>("SetNetworkInterface").at(0);
    EXPECT_EQ(req.inner().name(), "eth2");
    EXPECT_EQ(req.inner().address(), "10.0.0.5");
    EXPECT_EQ(req.inner().address_len(), 24u);
    EXPECT_EQ(req.inner().type(), voc::Ethernet);
}

class DropTest : public WindowTest {
protected:
    DropTest() {
        QFile f(dir.filePath("a.txt"));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    }

    bool drag_accepted(MainWindow& w, const QList<QUrl>& urls) {
        QMimeData mime;
        mime.setUrls(urls);
        QDragEnterEvent event(QPoint(1, 1), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        event.setAccepted(false);
        QApplication::sendEvent(&w, &event);
        return event.isAccepted();
    }

    void drop(MainWindow& w, const QList<QUrl>& urls) {
        EXPECT_TRUE(drag_accepted(w, urls));
        QMimeData mime;
        mime.setUrls(urls);
        QDropEvent event(QPointF(1, 1), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&w, &event);
    }

    // Files dropped below the rows: they name no peer.
    void drop_below_rows(MainWindow& w) {
        emit w.peers_model()->send(data::SendArguments{std::nullopt, QList<QUrl>{file()}});
    }

    // Shown, with the chat of `row` opened by a click, files dropped below the rows, which wait
    // for a click on a peer; `box` holds the message box that tells so.
    void files_waiting_for_a_click(MainWindow& w, int row, QString* box) {
        w.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
        click_row(w, row);
        ASSERT_NE(w.chat_model(), nullptr);
        close_box(box);
        drop_below_rows(w);
        EXPECT_FALSE(box->isEmpty());
    }

    std::vector<std::string> sent_paths() const {
        std::vector<std::string> out;
        for (const auto& r : server.requests_of<cli::SendFileReq>("SendFile"))
            out.push_back(r.uri().path_uri() + "@" + std::to_string(r.device_id().low()));
        return out;
    }

    QTemporaryDir dir;
    QUrl file() const { return QUrl::fromLocalFile(dir.filePath("a.txt")); }
    QUrl folder() const { return QUrl::fromLocalFile(dir.path()); }
};

TEST_F(DropTest, AFolderIsRefusedOnceAndTheFilesOfTheSameDropAreSent) {
    auto w = window_with({peer("10.0.0.1", "a", 7)});
    EXPECT_FALSE(drag_accepted(*w, {folder()}));
    EXPECT_TRUE(drag_accepted(*w, {folder(), file()}));
    select_row(*w, 0);
    QString box;
    close_box(&box);
    drop(*w, {folder(), file()});
    EXPECT_EQ(box, "Sending directories is not supported");
    ASSERT_TRUE(server.wait_for_calls("SendFile", 1));
    EXPECT_EQ(sent_paths(), std::vector<std::string>{dir.filePath("a.txt").toStdString() + "@7"});
}

TEST_F(DropTest, ADropWithoutAPeerWaitsFiveSecondsForAClick) {
    auto w = window_with({peer("10.0.0.1", "a", 7), peer("10.0.0.2", "b", 8)});
    QString box;
    close_box(&box);
    drop(*w, {file()});
    EXPECT_EQ(box,
              "No peer selected. If you click on a peer some time soon, the files will be "
              "sent to that peer.");
    select_row(*w, 1);
    ASSERT_TRUE(server.wait_for_calls("SendFile", 1));
    EXPECT_EQ(sent_paths(), std::vector<std::string>{dir.filePath("a.txt").toStdString() + "@8"});

    // Too late: the waiting list is forgotten after 5 s.
    view(*w, "peers")->selectionModel()->clear();
    close_box(&box);
    drop(*w, {file()});
    auto waiting = [&] {
        return action(*w, "actionSend")->data().value<data::SendArguments>().urls.has_value();
    };
    EXPECT_TRUE(waiting());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !waiting(); }, 7000));
    select_row(*w, 0);
    QCoreApplication::processEvents();
    EXPECT_EQ(server.calls("SendFile"), 1u);
}

// The box about folders is modal: the selected peer leaving the list while it is open selects
// again inside the first selection, which must not then store its stale peer.
TEST_F(DropTest, APeerListUpdateDuringTheFolderBoxLeavesNoStalePeer) {
    auto w = window_with({peer("10.0.0.1", "a", 7)});
    QString box;
    close_box(&box);
    drop(*w, {folder(), file()});
    ASSERT_FALSE(box.isEmpty());
    QString folder_box;
    when_modal([&](QWidget* modal) {
        if (auto* b = qobject_cast<QMessageBox*>(modal)) folder_box = b->text();
        server.push("PeersStateFlow", peers_rep({}));
        EXPECT_TRUE(wait_gui([&] { return w->peers_model()->rowCount() == 0; }));
        modal->close();
    });
    select_row(*w, 0);
    EXPECT_EQ(folder_box, "Sending directories is not supported");
    EXPECT_EQ(w->chat_model(), nullptr);
    EXPECT_FALSE(action(*w, "actionSend")->data().value<data::SendArguments>().peer.has_value());
    EXPECT_FALSE(action(*w, "actionSend")->isEnabled());
    // The file goes to the peer that was clicked.
    ASSERT_TRUE(server.wait_for_calls("SendFile", 1));
    EXPECT_EQ(sent_paths(), std::vector<std::string>{dir.filePath("a.txt").toStdString() + "@7"});
}

// A drop below the rows names no peer although the chat stays open; a text then goes to the
// open chat's peer.
TEST_F(DropTest, ATextAfterADropBelowTheRowsGoesToTheOpenChat) {
    auto w = window_with({peer("10.0.0.1", "a", 7)});
    select_row(*w, 0);
    QString box;
    close_box(&box);
    drop_below_rows(*w);
    EXPECT_FALSE(box.isEmpty());
    auto* line = w->findChild<QLineEdit*>("lineEdit");
    line->setText("hello");
    action(*w, "actionSend")->trigger();
    ASSERT_TRUE(server.wait_for_calls("SendText", 1));
    const auto req = server.requests_of<cli::SendTextReq>("SendText").at(0);
    EXPECT_EQ(req.text(), "hello");
    EXPECT_EQ(req.device_id().low(), 7u);
    EXPECT_TRUE(line->text().isEmpty());
}

// Only a folder is called one: a name gone since the drag, or one that is not a regular file, is
// told for what it is, and the regular files of the same drop still go.
TEST_F(DropTest, ANameThatIsNotARegularFileIsToldWhatItIs) {
    const QString gone = dir.filePath("gone.txt");
    const QString pipe = dir.filePath("pipe");
    ASSERT_EQ(mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
    struct Case {
        const char* what;
        QUrl url;
        QString box;
    };
    const Case cases[] = {
        {"a folder", folder(), "Sending directories is not supported"},
        {"a name that no longer exists", QUrl::fromLocalFile(gone),
         "This file no longer exists: " + gone},
        {"a pipe", QUrl::fromLocalFile(pipe),
         "This is not a regular file and cannot be sent: " + pipe},
    };
    auto w = window_with({peer("10.0.0.1", "a", 7)});
    select_row(*w, 0);
    std::size_t sent = 0;
    for (const auto& c : cases) {
        QString box;
        close_box(&box);
        drop(*w, {c.url, file()});
        EXPECT_EQ(box.toStdString(), c.box.toStdString()) << c.what;
        ASSERT_TRUE(server.wait_for_calls("SendFile", ++sent)) << c.what;
        EXPECT_EQ(sent_paths().back(), dir.filePath("a.txt").toStdString() + "@7") << c.what;
    }
}

// Files dropped below the rows while a chat is open wait for a click on a peer: the row that is
// already selected is a peer clicked too.
TEST_F(DropTest, FilesWaitingForAClickGoToTheSelectedPeerClickedAgain) {
    auto w = window_with({peer("10.0.0.1", "a", 7), peer("10.0.0.2", "b", 8)});
    QString box;
    ASSERT_NO_FATAL_FAILURE(files_waiting_for_a_click(*w, 1, &box));
    click_row(*w, 1);
    ASSERT_TRUE(server.wait_for_calls("SendFile", 1));
    EXPECT_EQ(sent_paths(), std::vector<std::string>{dir.filePath("a.txt").toStdString() + "@8"});
    // They went once: the next click sends nothing.
    click_row(*w, 1);
    QCoreApplication::processEvents();
    EXPECT_EQ(server.calls("SendFile"), 1u);

    // The selected peer leaving the list meanwhile takes nothing with it: the files go to the
    // peer clicked next.
    close_box(&box);
    drop_below_rows(*w);
    server.push("PeersStateFlow", peers_rep({peer("10.0.0.1", "a", 7)}));
    ASSERT_TRUE(wait_gui([&] { return w->chat_model() == nullptr; }));
    click_row(*w, 0);
    ASSERT_TRUE(server.wait_for_calls("SendFile", 2));
    EXPECT_EQ(sent_paths().back(), dir.filePath("a.txt").toStdString() + "@7");
}

// A file manager's drag offers the files and their names as text. Dropped on the text line, the
// files once became text there; they are sent as a drop anywhere else on the window sends them,
// and a text dropped there still goes into the line.
TEST_F(DropTest, FilesDroppedOnTheTextLineAreSentAndATextGoesIntoIt) {
    auto w = window_with({peer("10.0.0.1", "a", 7)});
    w->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
    select_row(*w, 0);
    auto* line = w->findChild<QLineEdit*>("lineEdit");
    line->setText("note: ");
    // A drag held over the line's centre and dropped there, as the platform brings it to the
    // window: the window finds the widget under it and hands the drag on from there.
    auto drag_onto_line = [&](const QMimeData& mime) {
        QWindow* window = w->windowHandle();
        const QPoint at = line->mapTo(w.get(), line->rect().center());
        QDragMoveEvent move(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        move.setAccepted(false);
        QGuiApplication::sendEvent(window, &move);
        if (!move.isAccepted()) return false;
        QDropEvent drop(QPointF(at), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QGuiApplication::sendEvent(window, &drop);
        return drop.isAccepted();
    };

    QMimeData files;
    files.setUrls({file()});
    files.setText(file().toString());
    EXPECT_TRUE(drag_onto_line(files));
    ASSERT_TRUE(server.wait_for_calls("SendFile", 1)) << line->text().toStdString();
    EXPECT_EQ(sent_paths(), std::vector<std::string>{dir.filePath("a.txt").toStdString() + "@7"});
    EXPECT_EQ(line->text(), "note: ");

    QMimeData text;
    text.setText("hello");
    EXPECT_TRUE(drag_onto_line(text));
    EXPECT_EQ(line->text(), "note: hello");
    QCoreApplication::processEvents();
    EXPECT_EQ(server.calls("SendFile"), 1u);
}

// Files dropped below the rows wait for a click on a peer; a device joining above the chosen
// one is no click.
TEST_F(DropTest, FilesWaitingForAClickStayWaitingWhileADeviceJoinsAbove) {
    auto w = window_with({peer("10.0.0.2", "b", 8), peer("10.0.0.3", "c", 9)});
    QString box;
    ASSERT_NO_FATAL_FAILURE(files_waiting_for_a_click(*w, 1, &box));

    server.push("PeersStateFlow", peers_rep({peer("10.0.0.1", "a", 7), peer("10.0.0.2", "b", 8),
                                             peer("10.0.0.3", "c", 9)}));
    ASSERT_TRUE(wait_gui([&] { return w->peers_model()->rowCount() == 3; }));
    QCoreApplication::processEvents();
    EXPECT_TRUE(action(*w, "actionSend")->data().value<data::SendArguments>().urls.has_value())
        << "the files went without a click";

    // The click they wait for sends them, once.
    click_row(*w, 2);
    ASSERT_TRUE(server.wait_for_calls("SendFile", 1));
    EXPECT_EQ(sent_paths(), std::vector<std::string>{dir.filePath("a.txt").toStdString() + "@9"});
}

// Files dropped while no peer is selected wait for the user's click on one. The device selected
// before, coming back meanwhile (a restart, a redialled connection), however briefly, is selected
// again by the window with its typed text, and that is no click: the files wait on and go to the
// peer the user clicks, whichever it is.
TEST_F(DropTest, FilesWaitingForAClickGoOnlyToThePeerTheUserClicks) {
    const voc::Peer a = peer("10.0.0.1", "a", 7);
    const voc::Peer b = peer("10.0.0.2", "b", 8);
    const voc::Peer a_moved = peer("10.0.0.3", "a", 7);
    struct Case {
        const char* what;
        bool during_box;                            // the first list comes while the box is open
        std::vector<std::vector<voc::Peer>> lists;  // listed in turn after the drop
        std::uint64_t clicked;                      // the device the user then clicks
    };
    const Case cases[] = {
        {"a comes back, b clicked", false, {{a, b}}, 8},
        {"a comes back, a clicked", false, {{a, b}}, 7},
        {"a comes back for a moment, b clicked", false, {{a, b}, {b}}, 8},
        {"a comes back at another address, a clicked", false, {{b, a_moved}}, 7},
        {"a comes back at another address, b clicked", false, {{b, a_moved}}, 8},
        {"a comes back while the box is open, a clicked", true, {{a, b}}, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto w = window_with({a, b});
        ASSERT_NO_FATAL_FAILURE(draft_for_first_peer(*w));
        auto* line = w->findChild<QLineEdit*>("lineEdit");
        server.push("PeersStateFlow", peers_rep({b}));
        ASSERT_TRUE(wait_gui([&] { return w->chat_model() == nullptr; }));

        // Each list shown whole, and a selected again wherever it is listed.
        auto shown = [&](const std::vector<voc::Peer>& list) {
            const bool listed = std::any_of(list.begin(), list.end(),
                                            [](const voc::Peer& p) { return p.id().low() == 7; });
            return wait_gui([&] {
                const bool chat_with_a = w->chat_model() && w->chat_model()->peer().id().low() == 7;
                return w->peers_model()->rowCount() == int(list.size()) && chat_with_a == listed;
            });
        };
        const std::size_t sent = server.calls("SendFile");
        QString box;
        if (c.during_box) {
            when_modal([&](QWidget* modal) {
                if (auto* shown_box = qobject_cast<QMessageBox*>(modal)) box = shown_box->text();
                server.push("PeersStateFlow", peers_rep(c.lists.front()));
                EXPECT_TRUE(shown(c.lists.front()));
                modal->close();
            });
        } else {
            close_box(&box);
        }
        drop(*w, {file()});
        ASSERT_EQ(box,
                  "No peer selected. If you click on a peer some time soon, the files will be "
                  "sent to that peer.");
        for (std::size_t i = c.during_box ? 1 : 0; i < c.lists.size(); ++i) {
            server.push("PeersStateFlow", peers_rep(c.lists[i]));
            ASSERT_TRUE(shown(c.lists[i])) << "list " << i;
        }
        QCoreApplication::processEvents();
        EXPECT_TRUE(action(*w, "actionSend")->data().value<data::SendArguments>().urls.has_value())
            << "the files went without a click";
        EXPECT_EQ(line->text(), "draft");
        EXPECT_EQ(line->isEnabled(), w->chat_model() != nullptr);

        int row = 0;
        while (w->peers_model()->rows().at(row).id().low() != c.clicked) ++row;
        click_row(*w, row);
        EXPECT_TRUE(server.wait_for_calls("SendFile", sent + 1));
        QCoreApplication::processEvents();
        const std::vector<std::string> paths = sent_paths();
        EXPECT_EQ(std::vector<std::string>(paths.begin() + std::ptrdiff_t(sent), paths.end()),
                  std::vector<std::string>{dir.filePath("a.txt").toStdString() + "@" +
                                           std::to_string(c.clicked)});
        ASSERT_NE(w->chat_model(), nullptr);
        EXPECT_EQ(w->chat_model()->peer().id().low(), c.clicked);
        // The text stays with the device it was typed for.
        EXPECT_EQ(line->text(), c.clicked == 7 ? "draft" : "");
    }
}

// The box that asks for a click is modal. The chosen device coming back while it is open is
// selected again by the window, and once the box is closed it is the open chat's peer like any
// other: the files of that drop wait for the user's click, and the next drop on its chat goes to
// it without a word.
TEST_F(DropTest, APeerSelectedAgainWhileTheBoxIsOpenTakesTheNextDropOnItsChat) {
    const voc::Peer a = peer("10.0.0.1", "a", 7);
    const voc::Peer b = peer("10.0.0.2", "b", 8);
    struct Case {
        const char* what;
        std::vector<voc::Peer> back;  // the list that comes while the box is open
    };
    const Case cases[] = {
        {"a back at its address", {a, b}},
        {"a back at another address", {b, peer("10.0.0.3", "a", 7)}},
    };
    {
        QFile other(dir.filePath("b.txt"));
        ASSERT_TRUE(other.open(QIODevice::WriteOnly));
    }
    const QUrl second = QUrl::fromLocalFile(dir.filePath("b.txt"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto w = window_with({a, b});
        ASSERT_NO_FATAL_FAILURE(draft_for_first_peer(*w));
        server.push("PeersStateFlow", peers_rep({b}));
        ASSERT_TRUE(wait_gui([&] { return w->chat_model() == nullptr; }));
        const std::size_t sent = server.calls("SendFile");
        auto chat_with_a = [&] {
            return w->chat_model() && w->chat_model()->peer().id().low() == 7;
        };
        auto waiting = [&] {
            return action(*w, "actionSend")->data().value<data::SendArguments>().urls.has_value();
        };

        QString box;
        when_modal([&](QWidget* modal) {
            if (auto* shown = qobject_cast<QMessageBox*>(modal)) box = shown->text();
            server.push("PeersStateFlow", peers_rep(c.back));
            EXPECT_TRUE(wait_gui(chat_with_a));
            modal->close();
        });
        drop(*w, {file()});
        ASSERT_EQ(box,
                  "No peer selected. If you click on a peer some time soon, the files will be "
                  "sent to that peer.");
        ASSERT_TRUE(chat_with_a());
        EXPECT_TRUE(waiting()) << "the files went without a click";

        // A box the drop on a's chat opens is read and closed.
        QString asked;
        QTimer closer;
        closer.setInterval(0);
        QObject::connect(&closer, &QTimer::timeout, [&] {
            if (auto* modal = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                asked = modal->text();
                modal->close();
            }
        });
        closer.start();
        drop(*w, {second});
        closer.stop();
        EXPECT_EQ(asked.toStdString(), "");
        ASSERT_TRUE(server.wait_for_calls("SendFile", sent + 1));
        EXPECT_EQ(sent_paths().back(), dir.filePath("b.txt").toStdString() + "@7");

        // The files that wait go where the user clicks, and only then.
        EXPECT_TRUE(waiting()) << "the files went with the drop";
        int row = 0;
        while (w->peers_model()->rows().at(row).id().low() != 8) ++row;
        click_row(*w, row);
        ASSERT_TRUE(server.wait_for_calls("SendFile", sent + 2));
        EXPECT_EQ(sent_paths().back(), dir.filePath("a.txt").toStdString() + "@8");
    }
}

TEST_F(WindowTest, AFailedTextComesBackToTheLine) {
    server.fail("SendText", test::user_friendly("offline"));
    auto w = window_with({peer("10.0.0.1", "a", 7)});
    select_row(*w, 0);
    auto* line = w->findChild<QLineEdit*>("lineEdit");
    line->setText("hello");
    action(*w, "actionSend")->trigger();
    EXPECT_TRUE(line->text().isEmpty());
    ASSERT_TRUE(wait_gui([&] { return line->text() == "hello"; }));
}

// A text the user sent lives until its call ends, whatever the window does next: its failure
// still shows, and the text comes back to the line only while its own peer's chat is shown.
TEST_F(WindowTest, ASentTextOutlivesTheChatItWasSentFrom) {
    const voc::Peer a = peer("10.0.0.1", "a", 1);
    const voc::Peer b = peer("10.0.0.2", "b", 2);
    struct Case {
        const char* what;
        std::function<void(MainWindow&)> then;
        std::uint64_t chat_after;  // the peer whose chat is shown then, 0 for none
        QString line_after;        // once the failure came
    };
    const Case cases[] = {
        {"another peer is chosen", [](MainWindow& w) { select_row(w, 1); }, 2, ""},
        {"the selected peer leaves",
         [&](MainWindow&) { server.push("PeersStateFlow", peers_rep({b})); }, 0, ""},
        {"another peer is chosen and then the first again",
         [](MainWindow& w) {
             select_row(w, 1);
             select_row(w, 0);
         },
         1, "hello"},
    };
    server.fail("SendText", test::user_friendly("offline"));
    std::size_t sent = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        server.hold("SendText");
        auto w = window_with({a, b});
        select_row(*w, 0);
        auto* line = w->findChild<QLineEdit*>("lineEdit");
        line->setText("hello");
        action(*w, "actionSend")->trigger();
        ASSERT_TRUE(server.wait_for_calls("SendText", ++sent));
        c.then(*w);
        ASSERT_TRUE(wait_gui([&] {
            const ChatModel* chat = w->chat_model();
            return chat ? chat->peer().id().low() == c.chat_after : c.chat_after == 0;
        }));
        server.release("SendText");
        EXPECT_TRUE(wait_gui([&] { return !w->snackbar()->entries().empty(); }))
            << "no failure shown";
        EXPECT_EQ(server.cancelled("SendText"), 0u);
        EXPECT_EQ(line->text(), c.line_after);
    }
}

// A pasted log of a mebibyte, line breaks and all, goes out byte for byte: the line holds it
// whole and shows its size; what is typed or pasted around it lands where the user put it.
TEST_F(WindowTest, APastedTextIsSentWholeWhereverItWasPut) {
    QString log;
    for (int i = 0; log.size() < (1 << 20); ++i)
        log += QStringLiteral("line %1 of the log: é ✓\n").arg(i);
    log += QStringLiteral("the last line");
    struct Case {
        const char* name;
        QString before;  // in the line before the paste
        int select_from, select_length;
        QString pasted;
        QString sent;
    };
    const Case cases[] = {
        {"a log into an empty line", "", 0, 0, log, log},
        {"a log in place of a selection", "say: XX!", 5, 2, log, "say: " + log + "!"},
        {"a short text after a held log", log, 0, 0, "+tail", log + "+tail"},
        {"a short text stays in the line", "ab", 1, 0, "-\n-", "a-\n-b"},
    };
    auto w = window_with({peer("10.0.0.1", "a", 7)});
    select_row(*w, 0);
    auto* line = w->findChild<QLineEdit*>("lineEdit");
    std::size_t sent = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        line->clear();
        QGuiApplication::clipboard()->setText(c.before);
        QTest::keyClick(line, Qt::Key_V, Qt::ControlModifier);
        if (c.select_length > 0)
            line->setSelection(c.select_from, c.select_length);
        else if (line->text() == c.before)
            line->setCursorPosition(c.select_from);
        QGuiApplication::clipboard()->setText(c.pasted);
        QTest::keyClick(line, Qt::Key_V, Qt::ControlModifier);
        // A held text is shown by its size, never laid out whole in the line.
        EXPECT_LE(line->text().size(), 4096);
        EXPECT_FALSE(w->findChild<QToolButton*>("buttonSend")->isHidden());
        action(*w, "actionSend")->trigger();
        ASSERT_TRUE(server.wait_for_calls("SendText", ++sent));
        const auto req = server.requests_of<cli::SendTextReq>("SendText").back();
        EXPECT_TRUE(req.text() == c.sent.toStdString()) << req.text().size();
        EXPECT_TRUE(line->text().isEmpty());
    }
}

// A text longer than any peer takes is refused in the window with the reason, and stays whole
// in the line; Backspace then removes a held text at once.
TEST_F(WindowTest, ATextTooLongForAPeerIsRefusedBeforeAnythingGoesOut) {
    auto w = window_with({peer("10.0.0.1", "a", 7)});
    select_row(*w, 0);
    auto* line = w->findChild<QLineEdit*>("lineEdit");
    const QString too_long(static_cast<qsizetype>(max_text_bytes) + 1, QLatin1Char('x'));
    QGuiApplication::clipboard()->setText(too_long);
    QTest::keyClick(line, Qt::Key_V, Qt::ControlModifier);
    const QString shown = line->text();
    QString box;
    close_box(&box);
    action(*w, "actionSend")->trigger();
    EXPECT_TRUE(box.contains(QLocale().toString(static_cast<qulonglong>(max_text_bytes))))
        << box.toStdString();
    EXPECT_TRUE(box.contains("too long")) << box.toStdString();
    EXPECT_EQ(server.calls("SendText"), 0u);
    EXPECT_EQ(line->text(), shown);

    QTest::keyClick(line, Qt::Key_Backspace);
    EXPECT_TRUE(line->text().isEmpty());
    QGuiApplication::clipboard()->setText("hi");
    QTest::keyClick(line, Qt::Key_V, Qt::ControlModifier);
    action(*w, "actionSend")->trigger();
    ASSERT_TRUE(server.wait_for_calls("SendText", 1));
    EXPECT_EQ(server.requests_of<cli::SendTextReq>("SendText").back().text(), "hi");
}

// A text is weighed as its receiver keeps it, where each line break takes 2 bytes: a text of
// 25 % line breaks meets that limit well within 16,777,152 bytes. One byte past it is refused in
// the window with the reason and stays in the line; the text at the limit goes out whole.
TEST_F(WindowTest, ATextTooLongAsItsReceiverKeepsItIsRefusedBeforeAnythingGoesOut) {
    // Kept in 5 bytes each: 19,922,430 bytes, what a 19 MiB share holds of one text beside its
    // quotes (2) and its record (512).
    const QString at_limit = QStringLiteral("abc\n").repeated(3'984'486);
    const QString over = at_limit + QLatin1Char('x');
    ASSERT_LT(static_cast<std::size_t>(over.size()), max_text_bytes);
    auto w = window_with({peer("10.0.0.1", "a", 7)});
    select_row(*w, 0);
    auto* line = w->findChild<QLineEdit*>("lineEdit");
    QGuiApplication::clipboard()->setText(over);
    QTest::keyClick(line, Qt::Key_V, Qt::ControlModifier);
    const QString shown = line->text();
    QString box;
    close_box(&box);
    action(*w, "actionSend")->trigger();
    EXPECT_TRUE(box.contains("too long")) << box.toStdString();
    EXPECT_TRUE(box.contains(QLocale().toString(19'922'430))) << box.toStdString();
    EXPECT_TRUE(box.contains("line break")) << box.toStdString();
    EXPECT_EQ(server.calls("SendText"), 0u);
    EXPECT_EQ(line->text(), shown);

    QTest::keyClick(line, Qt::Key_Backspace);
    QGuiApplication::clipboard()->setText(at_limit);
    QTest::keyClick(line, Qt::Key_V, Qt::ControlModifier);
    action(*w, "actionSend")->trigger();
    ASSERT_TRUE(server.wait_for_calls("SendText", 1));
    for (const auto& req : server.requests_of<cli::SendTextReq>("SendText"))
        EXPECT_TRUE(req.text() == at_limit.toStdString()) << req.text().size();
    EXPECT_TRUE(line->text().isEmpty());
}

// Counts what a view does to lay its rows out: resizes of its viewport, layout requests, and
// timers, by which it lays itself out again; `rests` waits until none came for a second.
class LayoutWatch : public QObject {
public:
    explicit LayoutWatch(QAbstractItemView* view) : view_(view) {
        view->installEventFilter(this);
        view->viewport()->installEventFilter(this);
        since_.start();
    }

    bool rests(int deadline_ms) {
        events = 0;
        return QTest::qWaitFor([&] { return since_.elapsed() >= 1000; }, deadline_ms);
    }

    int events = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        const QEvent::Type type = event->type();
        if ((watched == view_->viewport() && type == QEvent::Resize) ||
            (watched == view_ && (type == QEvent::LayoutRequest || type == QEvent::Timer))) {
            ++events;
            since_.restart();
        }
        return false;
    }

private:
    QAbstractItemView* view_;
    QElapsedTimer since_;
};

class ActionTest : public WindowTest {
protected:
    std::unique_ptr<MainWindow> window_with_chat(const std::vector<voc::Message>& messages) {
        server.open_with("ChatStateFlow", {message_ptr(chat_rep(messages))});
        auto w = window_with({peer("10.0.0.1", "a", 1)});
        select_row(*w, 0);
        EXPECT_TRUE(wait_gui([&] { return w->chat_model()->rowCount() == int(messages.size()); }));
        return w;
    }
    // Shows the window at 900 × 600 with its chat `width` pixels wide.
    static QListView* show_chat(MainWindow& w, int width) {
        w.resize(900, 600);
        w.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&w));
        auto* splitter = w.findChild<QSplitter*>("splitter");
        const QList<int> sizes = splitter->sizes();
        splitter->setSizes({sizes[0] + sizes[1] - width, width});
        return view(w, "chat");
    }
    // Waits until the chat has laid out its rows for the last time: rows arriving together
    // are measured over a few turns of the event loop.
    static void settle(QListView* chat) {
        LayoutWatch watch(chat);
        EXPECT_TRUE(watch.rests(10000)) << watch.events << " layout events in 10 s";
    }
    void select_message(MainWindow& w, int row) {
        QListView* chat = view(w, "chat");
        chat->selectionModel()->select(chat->model()->index(row, 0),
                                       QItemSelectionModel::ClearAndSelect);
    }
    std::string enabled(MainWindow& w) {
        std::string out;
        for (const char* name : {"actionDelete", "actionPause", "actionResume"})
            out += action(w, name)->isEnabled() ? "1" : "0";
        return out;
    }
    // Selects the chat row of message `id`.
    void select_id(MainWindow& w, std::uint64_t id) {
        for (int r = 0; r < w.chat_model()->rowCount(); ++r)
            if (w.chat_model()->rows()[r].id() == id) select_message(w, r);
    }
    // Opens the chat of `device`; true once it shows `messages` rows.
    bool open_chat(MainWindow& w, std::uint64_t device, int messages) {
        for (int r = 0; r < w.peers_model()->rowCount(); ++r)
            if (w.peers_model()->rows()[r].id().low() == device) select_row(w, r);
        return wait_gui([&] {
            return w.chat_model() && w.chat_model()->peer().id().low() == device &&
                   w.chat_model()->rowCount() == messages;
        });
    }
};

TEST_F(ActionTest, TheSelectedMessageDecidesWhichActionsAreEnabled) {
    voc::Message text;
    text.set_id(9);
    text.mutable_text()->set_text("t");
    const voc::Message rows[] = {
        text,
        file_message(voc::incoming, 1, voc::paused),
        file_message(voc::incoming, 2, voc::progress),
        file_message(voc::incoming, 3, voc::indeterminate),
        file_message(voc::incoming, 4, voc::complete),
    };
    auto w = window_with_chat(std::vector<voc::Message>(std::begin(rows), std::end(rows)));
    EXPECT_EQ(enabled(*w), "000");
    std::map<std::uint64_t, std::string> expected = {
        {9, "000"}, {1, "101"}, {2, "010"}, {3, "010"}, {4, "100"}};
    for (int r = 0; r < w->chat_model()->rowCount(); ++r) {
        select_message(*w, r);
        EXPECT_EQ(enabled(*w), expected.at(w->chat_model()->rows()[r].id())) << r;
    }

    // A selected transfer that pauses changes the actions without a click.
    const int row2 = [&] {
        for (int r = 0; r < w->chat_model()->rowCount(); ++r)
            if (w->chat_model()->rows()[r].id() == 2) return r;
        return -1;
    }();
    select_message(*w, row2);
    EXPECT_EQ(enabled(*w), "010");
    std::vector<voc::Message> next(std::begin(rows), std::end(rows));
    next[2].mutable_file()->set_transfer_status(voc::paused);
    server.push("ChatStateFlow", chat_rep(next));
    ASSERT_TRUE(wait_gui([&] { return enabled(*w) == "101"; }));

    action(*w, "actionResume")->trigger();
    ASSERT_TRUE(server.wait_for_calls("ResumeIncomingFile", 1));
    EXPECT_EQ(server.requests_of<cli::ResumeFileReq>("ResumeIncomingFile").at(0).id(), 2u);
}

// A transfer's row lags behind the user's clicks: an incoming Resume stays Paused until the
// sender's next attempt arrives, a Pause shows as moving until the transfer has stopped. Clicked
// in that gap, the opposite act still decides what the transfer does, and its button stays
// enabled; once the row shows how the act ended (moving, complete, or paused with the reason its
// transfer failed), the buttons follow the row alone.
TEST_F(ActionTest, TheActionsFollowTheUsersLastActWhileTheRowCatchesUp) {
    using voc::complete, voc::indeterminate, voc::paused, voc::progress;
    struct Case {
        const char* what;
        voc::MessageDirection direction;
        voc::TransferStatus status;             // when the acts are clicked
        const char* acts;                       // in order: 'p' Pause, 'r' Resume
        std::vector<voc::TransferStatus> then;  // what the row shows next
        const char* enabled;                    // Delete, Pause, Resume at the end
        const char* reason = nullptr;           // the error the row shows last, if any
    };
    const Case cases[] = {
        {"paused, no act", voc::incoming, paused, "", {}, "101"},
        {"moving, no act", voc::incoming, progress, "", {}, "010"},
        {"a Resume the sender has not taken up", voc::incoming, paused, "r", {}, "111"},
        {"a Resume held while the sender is asked",
         voc::incoming,
         paused,
         "r",
         {indeterminate, paused},
         "111"},
        {"a Resume taken up", voc::incoming, paused, "r", {indeterminate, progress}, "010"},
        {"a Resume taken up, then paused by the peer",
         voc::incoming,
         paused,
         "r",
         {progress, paused},
         "101"},
        {"a Pause in the gap after a Resume", voc::incoming, paused, "rp", {}, "101"},
        {"a Resume after that Pause", voc::incoming, paused, "rpr", {}, "111"},
        {"an outgoing Resume not yet taken up", voc::outgoing, paused, "r", {}, "111"},
        {"a Pause the row does not show yet", voc::outgoing, progress, "p", {}, "011"},
        {"a Pause while the transfer stops", voc::incoming, progress, "p", {indeterminate}, "011"},
        {"a Pause taken up", voc::outgoing, progress, "p", {indeterminate, paused}, "101"},
        {"a Resume after a Pause not yet taken up", voc::outgoing, progress, "pr", {}, "010"},
        {"a Pause after that Resume", voc::outgoing, progress, "prp", {}, "011"},
        {"a Resume of a file that completes", voc::incoming, paused, "r", {complete}, "100"},
        {"a Resume whose sender removed the file",
         voc::incoming,
         paused,
         "r",
         {indeterminate, paused},
         "101",
         "the sender removed this file"},
        {"an outgoing Resume of a renamed source",
         voc::outgoing,
         paused,
         "r",
         {paused},
         "101",
         "not found"},
    };
    std::vector<voc::Message> rows;
    for (std::size_t i = 0; i < std::size(cases); ++i)
        rows.push_back(file_message(cases[i].direction, i + 1, cases[i].status));
    auto w = window_with_chat(rows);
    auto row_of = [&](std::uint64_t id) {
        for (int r = 0; r < w->chat_model()->rowCount(); ++r)
            if (w->chat_model()->rows()[r].id() == id) return r;
        return -1;
    };
    std::map<std::string, std::size_t> calls;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const std::uint64_t id = i + 1;
        select_message(*w, row_of(id));
        for (const char* act = c.acts; *act; ++act) {
            QAction* button = action(*w, *act == 'p' ? "actionPause" : "actionResume");
            // A user can click only an enabled button.
            if (!button->isEnabled()) {
                ADD_FAILURE() << c.what << ": " << *act << " disabled after "
                              << std::string(c.acts, act) << ", " << enabled(*w);
                break;
            }
            button->trigger();
            const std::string method = std::string(*act == 'p' ? "Pause" : "Resume") +
                                       (c.direction == voc::incoming ? "Incoming" : "Outgoing") +
                                       "File";
            ASSERT_TRUE(server.wait_for_calls(method, ++calls[method])) << c.what;
            const auto requests = server.requests(method);
            const auto* last = dynamic_cast<const cli::PauseFileReq*>(requests.back().get());
            const auto* resumed = dynamic_cast<const cli::ResumeFileReq*>(requests.back().get());
            EXPECT_EQ(last ? last->id() : resumed->id(), id) << c.what;
        }
        for (std::size_t step = 0; step < c.then.size(); ++step) {
            voc::FileMessage& file = *rows[i].mutable_file();
            file.set_transfer_status(c.then[step]);
            if (c.reason && step + 1 == c.then.size())
                *file.mutable_error() = test::user_friendly(c.reason);
            server.push("ChatStateFlow", chat_rep(rows));
            ASSERT_TRUE(wait_gui([&] {
                const int r = row_of(id);
                return r >= 0 && google::protobuf::util::MessageDifferencer::Equals(
                                     w->chat_model()->rows()[r], rows[i]);
            })) << c.what;
        }
        EXPECT_EQ(enabled(*w), c.enabled) << c.what;
    }
}

// A Pause or Resume whose call fails ("not found": the record went meanwhile) changed nothing:
// the row's buttons follow the row again. The failure of an earlier click leaves a later click of
// the same act remembered.
TEST_F(ActionTest, AnActWhoseCallFailsIsForgotten) {
    using voc::incoming, voc::outgoing, voc::paused, voc::progress;
    struct Case {
        const char* what;
        voc::MessageDirection direction;
        voc::TransferStatus status;
        char act;             // 'p' Pause, 'r' Resume: clicked once, its call fails
        const char* enabled;  // Delete, Pause, Resume once the failure is told
    };
    const Case cases[] = {
        {"a Resume that fails", incoming, paused, 'r', "101"},
        {"an outgoing Resume that fails", outgoing, paused, 'r', "101"},
        {"a Pause that fails", outgoing, progress, 'p', "010"},
        {"an incoming Pause that fails", incoming, progress, 'p', "010"},
    };
    // The record of the last row: its first Resume fails once two more clicks were made.
    const std::uint64_t late = std::size(cases) + 1;
    auto late_resumes = std::make_shared<std::atomic<int>>(0);
    const voc::TaError not_found = test::user_friendly("not found");
    for (const char* method :
         {"PauseIncomingFile", "PauseOutgoingFile", "ResumeIncomingFile", "ResumeOutgoingFile"}) {
        server.on_unary(
            method, [=](const google::protobuf::Message& request, google::protobuf::Message*) {
                const auto* pause = dynamic_cast<const cli::PauseFileReq*>(&request);
                const auto* resume = dynamic_cast<const cli::ResumeFileReq*>(&request);
                const std::uint64_t id = pause ? pause->id() : resume->id();
                const bool fails = id == late ? resume && (*late_resumes)++ == 0 : id < late;
                return fails ? test::error_status(not_found) : grpc::Status::OK;
            });
    }
    std::vector<voc::Message> rows;
    for (std::size_t i = 0; i < std::size(cases); ++i)
        rows.push_back(file_message(cases[i].direction, i + 1, cases[i].status));
    rows.push_back(file_message(incoming, late, paused));
    auto w = window_with_chat(rows);
    // A notice of `text` shown after the notice `after`.
    auto told = [&](int after, const QString& text) {
        return wait_gui([&] {
            const auto& shown = w->snackbar()->entries();
            return !shown.empty() && shown.back().id > after && shown.back().text == text;
        });
    };
    auto last_notice = [&] {
        const auto& shown = w->snackbar()->entries();
        return shown.empty() ? -1 : shown.back().id;
    };
    auto click = [&](char act) {
        QAction* button = action(*w, act == 'p' ? "actionPause" : "actionResume");
        EXPECT_TRUE(button->isEnabled()) << act;
        button->trigger();
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        select_id(*w, i + 1);
        const int before = last_notice();
        click(c.act);
        ASSERT_TRUE(told(
            before, c.act == 'p' ? "Failed to pause, not found" : "Failed to resume, not found"))
            << c.what;
        EXPECT_EQ(enabled(*w), c.enabled) << c.what;
    }

    // Resume, Pause, Resume: the first Resume's failure comes last.
    server.hold("ResumeIncomingFile");
    const std::size_t resumes = server.calls("ResumeIncomingFile");
    select_id(*w, late);
    const int before = last_notice();
    // Two calls in flight may reach the server in either order: the first is there before the
    // second goes, and the handler fails the first one it answers.
    click('r');
    ASSERT_TRUE(server.wait_for_calls("ResumeIncomingFile", resumes + 1));
    click('p');
    click('r');
    ASSERT_TRUE(server.wait_for_calls("ResumeIncomingFile", resumes + 2));
    server.release("ResumeIncomingFile");
    ASSERT_TRUE(told(before, "Failed to resume, not found"));
    EXPECT_EQ(*late_resumes, 2);
    EXPECT_EQ(enabled(*w), "111") << "the last Resume was forgotten";
}

// The act is the record's, not the chat's: a Pause or Resume whose call fails once the user has
// opened another chat is told and forgotten all the same, and when the record's chat is opened
// again its buttons follow its row.
TEST_F(ActionTest, AnActWhoseCallFailsWhileAnotherChatIsOpenIsForgotten) {
    for (const char* method : {"ResumeIncomingFile", "PauseOutgoingFile"}) {
        server.fail(method, test::user_friendly("not found"));
        server.hold(method);
    }
    const std::vector<voc::Message> rows = {file_message(voc::incoming, 1, voc::paused),
                                            file_message(voc::outgoing, 2, voc::progress)};
    server.open_with("ChatStateFlow", {message_ptr(chat_rep(rows))});
    auto w = window_with({peer("10.0.0.1", "a", 1), peer("10.0.0.2", "b", 2)});
    ASSERT_TRUE(open_chat(*w, 1, 2));
    select_id(*w, 1);
    ASSERT_EQ(enabled(*w), "101");
    action(*w, "actionResume")->trigger();
    ASSERT_TRUE(server.wait_for_calls("ResumeIncomingFile", 1));
    select_id(*w, 2);
    ASSERT_EQ(enabled(*w), "010");
    action(*w, "actionPause")->trigger();
    ASSERT_TRUE(server.wait_for_calls("PauseOutgoingFile", 1));

    server.open_with("ChatStateFlow", {message_ptr(chat_rep({}))});
    ASSERT_TRUE(open_chat(*w, 2, 0));
    server.release("ResumeIncomingFile");
    server.release("PauseOutgoingFile");
    std::set<QString> told;
    EXPECT_TRUE(wait_gui([&] {
        for (const auto& entry : w->snackbar()->entries()) told.insert(entry.text);
        return told.count("Failed to resume, not found") &&
               told.count("Failed to pause, not found");
    })) << told.size()
        << " told";
    EXPECT_EQ(server.cancelled("ResumeIncomingFile"), 0u);
    EXPECT_EQ(server.cancelled("PauseOutgoingFile"), 0u);

    server.open_with("ChatStateFlow", {message_ptr(chat_rep(rows))});
    ASSERT_TRUE(open_chat(*w, 1, 2));
    select_id(*w, 1);
    EXPECT_TRUE(wait_gui([&] { return enabled(*w) == "101"; })) << "paused: " << enabled(*w);
    select_id(*w, 2);
    EXPECT_TRUE(wait_gui([&] { return enabled(*w) == "010"; })) << "moving: " << enabled(*w);
}

// A call that succeeds and a transfer that ends while the user looks at another chat: its chat,
// opened again, brings the row as it now is, and the buttons follow that row. A failed Resume
// shows paused with its reason; a Pause taken up shows paused, and once the peer moves the
// transfer again, only Pause means something.
TEST_F(ActionTest, AResumeThatFailsWhileAnotherChatIsOpenLeavesNoPauseOnItsRow) {
    using voc::incoming, voc::outgoing, voc::paused, voc::progress;
    struct Case {
        const char* what;
        voc::MessageDirection direction;
        voc::TransferStatus status;  // when the act is clicked
        char act;                    // 'p' Pause, 'r' Resume: its call succeeds
        voc::TransferStatus away;    // what the row became while another chat was open
        const char* reason;          // the error it shows then, if any
        const char* back;            // Delete, Pause, Resume once its chat is open again
        std::optional<voc::TransferStatus> next = std::nullopt;  // what the row shows after
        const char* then = nullptr;                              // the buttons after that
    };
    const Case cases[] = {
        {"a Resume whose sender removed the file", incoming, paused, 'r', paused,
         "the sender removed this file", "101"},
        {"an outgoing Resume of a renamed source", outgoing, paused, 'r', paused, "not found",
         "101"},
        {"a Pause taken up, then moved by the peer", outgoing, progress, 'p', paused, nullptr,
         "101", progress, "010"},
    };
    std::vector<voc::Message> rows;
    for (std::size_t i = 0; i < std::size(cases); ++i)
        rows.push_back(file_message(cases[i].direction, i + 1, cases[i].status));
    server.open_with("ChatStateFlow", {message_ptr(chat_rep(rows))});
    auto w = window_with({peer("10.0.0.1", "a", 1), peer("10.0.0.2", "b", 2)});
    const int count = static_cast<int>(rows.size());
    ASSERT_TRUE(open_chat(*w, 1, count));
    std::map<std::string, std::size_t> calls;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        select_id(*w, i + 1);
        QAction* button = action(*w, c.act == 'p' ? "actionPause" : "actionResume");
        ASSERT_TRUE(button->isEnabled()) << c.what;
        button->trigger();
        const std::string method = std::string(c.act == 'p' ? "Pause" : "Resume") +
                                   (c.direction == incoming ? "Incoming" : "Outgoing") + "File";
        ASSERT_TRUE(server.wait_for_calls(method, ++calls[method])) << c.what;
    }

    server.open_with("ChatStateFlow", {message_ptr(chat_rep({}))});
    ASSERT_TRUE(open_chat(*w, 2, 0));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        voc::FileMessage& file = *rows[i].mutable_file();
        file.set_transfer_status(cases[i].away);
        if (cases[i].reason) *file.mutable_error() = test::user_friendly(cases[i].reason);
    }
    server.open_with("ChatStateFlow", {message_ptr(chat_rep(rows))});
    ASSERT_TRUE(open_chat(*w, 1, count));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        select_id(*w, i + 1);
        EXPECT_EQ(enabled(*w), cases[i].back) << cases[i].what;
    }

    for (std::size_t i = 0; i < std::size(cases); ++i) {
        if (!cases[i].next) continue;
        rows[i].mutable_file()->set_transfer_status(*cases[i].next);
        server.push("ChatStateFlow", chat_rep(rows));
        select_id(*w, i + 1);
        EXPECT_TRUE(wait_gui([&] {
            for (const voc::Message& m : w->chat_model()->rows())
                if (m.id() == i + 1) return m.file().transfer_status() == *cases[i].next;
            return false;
        })) << cases[i].what;
        EXPECT_EQ(enabled(*w), cases[i].then) << cases[i].what;
    }
}

TEST_F(ActionTest, RemovingAnIncomingFileAsksAndTakesTheAnswerFromTheClickedButton) {
    server.answer("ConfirmIncomingFileRemoval", boolean(true));
    auto w = window_with_chat(
        {file_message(voc::incoming, 1, voc::paused), file_message(voc::outgoing, 2, voc::paused)});
    QMessageBox* box = nullptr;
    auto remove_and_wait_box = [&](int row) {
        select_message(*w, row);
        box = nullptr;
        action(*w, "actionDelete")->trigger();
        return wait_gui([&] {
            box = w->findChild<QMessageBox*>();
            return box && box->isVisible();
        });
    };
    const int incoming = w->chat_model()->rows()[0].direction() == voc::incoming ? 0 : 1;

    struct Case {
        const char* how;
        std::function<void(QMessageBox*)> answer;
        std::size_t removes;
        std::size_t turned_off;
    };
    auto button = [](QMessageBox* b, const char* text) -> QAbstractButton* {
        for (QAbstractButton* candidate : b->buttons())
            if (candidate->text() == text) return candidate;
        return nullptr;
    };
    const char* texts[] = {"&Cancel", "&Remove", "R&emove and don't ask anymore"};
    auto click = [&](int i) { return [&, i](QMessageBox* b) { button(b, texts[i])->click(); }; };
    const Case cases[] = {
        {"cancel", click(0), 0, 0},
        {"escape", [](QMessageBox* b) { QTest::keyClick(b, Qt::Key_Escape); }, 0, 0},
        {"close", [](QMessageBox* b) { b->close(); }, 0, 0},
        {"remove", click(1), 1, 0},
        {"remove and don't ask", click(2), 2, 1},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(remove_and_wait_box(incoming)) << c.how;
        ASSERT_EQ(box->buttons().size(), 3);
        for (const char* text : texts) ASSERT_NE(button(box, text), nullptr) << text;
        EXPECT_EQ(box->buttonRole(button(box, texts[0])), QMessageBox::RejectRole);
        EXPECT_EQ(box->defaultButton(), button(box, texts[2]));
        c.answer(box);
        ASSERT_TRUE(wait_gui([&] { return w->findChild<QMessageBox*>() == nullptr; })) << c.how;
        if (c.removes) {
            ASSERT_TRUE(server.wait_for_calls("RemoveIncomingFile", c.removes));
        }
        if (c.turned_off) {
            ASSERT_TRUE(server.wait_for_calls("SetConfirmIncomingFileRemoval", c.turned_off));
        }
        EXPECT_EQ(server.calls("RemoveIncomingFile"), c.removes) << c.how;
        EXPECT_EQ(server.calls("SetConfirmIncomingFileRemoval"), c.turned_off) << c.how;
    }
    EXPECT_FALSE(server.requests_of<voc::Bool>("SetConfirmIncomingFileRemoval").at(0).inner());

    // An outgoing file goes at once.
    select_message(*w, 1 - incoming);
    action(*w, "actionDelete")->trigger();
    ASSERT_TRUE(server.wait_for_calls("RemoveOutgoingFile", 1));
    EXPECT_EQ(w->findChild<QMessageBox*>(), nullptr);
}

// A finished row leaves the chat 7 s after it ended. The row the user picked goes, and no
// neighbour takes its place: Delete of an outgoing row acts at once, on what is selected.
TEST_F(ActionTest, TheSelectedRowThatLeavesTheChatLeavesNothingSelected) {
    const std::vector<voc::Message> rows = {file_message(voc::incoming, 1, voc::complete),
                                            file_message(voc::outgoing, 2, voc::paused),
                                            file_message(voc::outgoing, 3, voc::complete),
                                            file_message(voc::outgoing, 4, voc::complete)};
    auto w = window_with_chat(rows);
    QListView* chat = view(*w, "chat");
    for (const std::uint64_t leaving : {1u, 3u, 4u}) {
        SCOPED_TRACE(leaving);
        server.push("ChatStateFlow", chat_rep(rows));
        ASSERT_TRUE(wait_gui([&] { return w->chat_model()->rowCount() == 4; }));
        int row = 0;
        while (w->chat_model()->rows()[row].id() != leaving) ++row;
        // As a click does: the row becomes current and selected.
        chat->setCurrentIndex(chat->model()->index(row, 0));
        ASSERT_EQ(enabled(*w), "100");

        std::vector<voc::Message> rest;
        for (const auto& m : rows)
            if (m.id() != leaving) rest.push_back(m);
        server.push("ChatStateFlow", chat_rep(rest));
        ASSERT_TRUE(wait_gui([&] { return w->chat_model()->rowCount() == 3; }));
        QCoreApplication::processEvents();
        const QModelIndexList selected = chat->selectionModel()->selectedIndexes();
        EXPECT_TRUE(selected.isEmpty()) << "row " << selected.first().row() << " selected";
        EXPECT_FALSE(chat->currentIndex().isValid());
        EXPECT_EQ(enabled(*w), "000");
    }
}

// The peer leaves the list while the box is open, and the chat with it: the removal the user
// confirmed still goes out, with the choice not to be asked again.
TEST_F(ActionTest, ARemovalConfirmedAfterTheChatClosedStillGoesOut) {
    server.answer("ConfirmIncomingFileRemoval", boolean(true));
    auto w = window_with_chat({file_message(voc::incoming, 4, voc::paused)});
    select_message(*w, 0);
    action(*w, "actionDelete")->trigger();
    QMessageBox* box = nullptr;
    ASSERT_TRUE(wait_gui([&] {
        box = w->findChild<QMessageBox*>();
        return box && box->isVisible();
    }));
    server.push("PeersStateFlow", peers_rep({}));
    ASSERT_TRUE(wait_gui([&] { return w->chat_model() == nullptr; }));
    box->defaultButton()->click();
    ASSERT_TRUE(server.wait_for_calls("SetConfirmIncomingFileRemoval", 1));
    ASSERT_TRUE(server.wait_for_calls("RemoveIncomingFile", 1));
    EXPECT_EQ(server.requests_of<cli::RemoveFileReq>("RemoveIncomingFile").at(0).id(), 4u);

    // Its failure is still told.
    server.fail("RemoveIncomingFile", test::user_friendly("gone"));
    w->remove_incoming_file(file_message(voc::incoming, 4, voc::paused));
    ASSERT_TRUE(wait_gui([&] {
        const auto& shown = w->snackbar()->entries();
        return !shown.empty() && shown.back().text == "Failed to remove, gone";
    }));
}

// What one chat row painted, in the chat viewport's coordinates.
struct Painted {
    std::vector<PaintRecorder::Piece> pieces;
    std::vector<PaintRecorder::Shape> shapes;
};

Painted paint_row(QListView* chat, int row) {
    const QModelIndex index = chat->model()->index(row, 0);
    QStyleOptionViewItem option;
    option.initFrom(chat);
    option.widget = chat;
    option.rect = chat->visualRect(index);
    PaintRecorder device(chat->viewport()->size());
    {
        QPainter painter(&device);
        chat->itemDelegate()->paint(&painter, option, index);
    }
    return {device.pieces, device.shapes};
}

QString without_spaces(QString text) {
    return text.remove(QChar(' '));
}

// A long text or file name once made its row wider than the chat: the view scrolled sideways,
// the next short text was drawn off to the right, and a long name pushed the progress bar and
// the arrow out of the row.
TEST_F(ActionTest, ChatRowsAreNeverWiderThanTheChatAndShowTheirWholeState) {
    std::string name = "holiday-";
    while (name.size() < 192) name += "photos-";
    name.resize(192);
    name += "-end.zip";
    ASSERT_EQ(name.size(), 200u);
    std::string words;
    while (words.size() < 10240) words += "lorem ipsum dolor sit amet ";
    const std::string run(10240, 'x');
    voc::Message file = file_message(voc::incoming, 1, voc::progress);
    file.mutable_file()->set_file_name(name);
    file.mutable_file()->set_file_size(100 << 20);
    file.mutable_file()->set_file_transferred(45 << 20);
    file.mutable_file()->set_mbytes_per_sec(12.3456f);
    auto text = [](voc::MessageDirection direction, std::uint64_t id, const std::string& body) {
        voc::Message m;
        m.set_id(id);
        m.set_direction(direction);
        m.mutable_text()->set_text(body);
        return m;
    };
    // Rows in the chat's order: incoming file, incoming texts, outgoing text. The first text is
    // short: each row is measured for its own text, not for the one measured before.
    auto w = window_with_chat({file, text(voc::incoming, 1, "hi"), text(voc::incoming, 2, words),
                               text(voc::incoming, 3, run), text(voc::outgoing, 4, "short")});
    QListView* chat = show_chat(*w, 400);
    ASSERT_EQ(chat->width(), 400);

    auto rows_fit = [&] {
        for (int r = 0; r < chat->model()->rowCount(); ++r) {
            const QRect rect = chat->visualRect(chat->model()->index(r, 0));
            if (rect.left() < 0 || rect.right() >= chat->viewport()->width()) return false;
        }
        return chat->horizontalScrollBar()->maximum() == 0;
    };
    // The view lays its rows out again a moment after its width changed.
    EXPECT_TRUE(wait_gui(rows_fit)) << chat->horizontalScrollBar()->maximum();
    settle(chat);
    EXPECT_FALSE(chat->horizontalScrollBar()->isVisible());

    // Everything a row paints lies inside it; the first piece that does not is reported.
    auto expect_inside = [&](const Painted& painted, int row) {
        const QRectF rect = chat->visualRect(chat->model()->index(row, 0));
        for (const auto& piece : painted.pieces) {
            const QRectF at(piece.at.x(), piece.at.y(), piece.width, 0);
            if (at.left() < rect.left() || at.right() > rect.right() + 1 || at.top() < rect.top() ||
                at.top() > rect.bottom() + 1) {
                ADD_FAILURE() << "row " << row << ": \"" << piece.text.left(40).toStdString()
                              << "\" at " << at.x() << "," << at.y() << " width " << at.width()
                              << ", row " << rect.x() << "," << rect.y() << " " << rect.width()
                              << "x" << rect.height();
                return;
            }
        }
        for (const auto& shape : painted.shapes) {
            if (shape.rect.left() < rect.left() || shape.rect.right() > rect.right() + 1) {
                ADD_FAILURE() << "row " << row << ": a shape from " << shape.rect.left() << " to "
                              << shape.rect.right() << ", row to " << rect.right();
                return;
            }
        }
    };

    // The file: its name elided in the middle, its bar, percentage, speed and arrow all shown.
    const Painted file_row = paint_row(chat, 0);
    expect_inside(file_row, 0);
    auto painted = [](const Painted& p, const std::function<bool(const QString&)>& is) {
        return std::any_of(p.pieces.begin(), p.pieces.end(),
                           [&](const PaintRecorder::Piece& piece) { return is(piece.text); });
    };
    EXPECT_TRUE(painted(file_row, [](const QString& t) {
        return t.startsWith("holiday-") && t.endsWith("-end.zip") && t.contains(QChar(0x2026));
    }));
    EXPECT_TRUE(painted(file_row, [](const QString& t) { return t == "45%"; }));
    EXPECT_TRUE(painted(file_row, [](const QString& t) { return t == "12.35 MB/s"; }));
    // The bar and the arrow stand inside the row, and the arrow's icon is drawn there.
    const QRect file_rect = chat->visualRect(chat->model()->index(0, 0));
    const FileMessage& renderer =
        dynamic_cast<MessageDelegate*>(chat->itemDelegate())->file_renderer();
    for (const char* part : {"progress", "incoming"}) {
        const auto* widget = renderer.findChild<QWidget*>(part);
        ASSERT_NE(widget, nullptr) << part;
        const QRect at = widget->geometry().translated(file_rect.topLeft());
        EXPECT_TRUE(widget->isVisibleTo(&renderer)) << part;
        EXPECT_TRUE(file_rect.contains(at)) << part << " at " << at.x() << "+" << at.width();
    }
    const QRect arrow = renderer.incoming()->geometry().translated(file_rect.topLeft());
    EXPECT_TRUE(std::any_of(file_row.shapes.begin(), file_row.shapes.end(), [&](const auto& s) {
        return s.kind == PaintRecorder::Shape::pixmap && arrow.contains(s.rect.toRect());
    }));

    // The whole name is the row's tool tip.
    QHelpEvent tip(QEvent::ToolTip, file_rect.center(),
                   chat->viewport()->mapToGlobal(file_rect.center()));
    QApplication::sendEvent(chat->viewport(), &tip);
    EXPECT_EQ(QToolTip::text().toStdString(), name);
    QToolTip::hideText();

    // The texts wrap within their rows, every character shown.
    for (int row : {2, 3}) {
        const Painted text_row = paint_row(chat, row);
        expect_inside(text_row, row);
        QString shown;
        std::set<qreal> lines;
        for (const auto& piece : text_row.pieces) {
            shown += piece.text;
            lines.insert(piece.at.y());
        }
        const std::string& body = row == 2 ? words : run;
        EXPECT_EQ(without_spaces(shown).toStdString(),
                  without_spaces(QString::fromStdString(body)).toStdString())
            << row;
        EXPECT_GT(lines.size(), 20u) << row;
    }

    // A long row made current scrolls nothing sideways: the short text after it stays in view.
    chat->setCurrentIndex(chat->model()->index(3, 0));
    chat->scrollToBottom();
    EXPECT_EQ(chat->horizontalScrollBar()->value(), 0);
    const Painted short_row = paint_row(chat, 4);
    expect_inside(short_row, 4);
    EXPECT_TRUE(painted(short_row, [](const QString& t) { return t == "short"; }));
}

// In a narrow chat a row's error is cut like its name: hovering the row shows the name and the
// whole reason the row gives, and a row without an error keeps the name alone.
TEST_F(ActionTest, ARowsToolTipHoldsItsNameAndItsWholeError) {
    const std::string reason = "a name beginning with a dot is not received into the home folder";
    voc::Message refused = file_message(voc::incoming, 1, voc::paused);
    refused.mutable_file()->set_file_name(".profile");
    *refused.mutable_file()->mutable_error() = test::user_friendly(reason);
    voc::Message failed = file_message(voc::outgoing, 2, voc::paused);
    failed.mutable_file()->mutable_error()->set_other("disk on fire");
    const voc::Message paused = file_message(voc::incoming, 3, voc::paused);
    const voc::Message running = file_message(voc::outgoing, 4, voc::progress);
    auto w = window_with_chat({refused, failed, paused, running});
    QListView* chat = show_chat(*w, 220);
    ASSERT_TRUE(wait_gui([&] { return chat->viewport()->width() <= 220; }));

    auto row_of = [&](const std::string& name) {
        for (int r = 0; r < chat->model()->rowCount(); ++r) {
            const QModelIndex index = chat->model()->index(r, 0);
            if (variant_value<voc::Message>(index.data(Qt::UserRole)).file().file_name() == name)
                return r;
        }
        ADD_FAILURE() << "no row " << name;
        return 0;
    };
    // The row cuts the reason: only the tool tip can show all of it.
    const Painted row = paint_row(chat, row_of(".profile"));
    EXPECT_TRUE(std::any_of(row.pieces.begin(), row.pieces.end(), [](const auto& piece) {
        return piece.text.startsWith("a name") && piece.text.endsWith(QChar(0x2026));
    }));

    const std::pair<std::string, std::string> tips[] = {
        {".profile", ".profile\n" + reason},
        {"f2", "f2\nFailed"},
        {"f3", "f3"},
        {"f4", "f4"},
    };
    for (const auto& [name, expected] : tips) {
        const QRect rect = chat->visualRect(chat->model()->index(row_of(name), 0));
        QHelpEvent tip(QEvent::ToolTip, rect.center(),
                       chat->viewport()->mapToGlobal(rect.center()));
        QApplication::sendEvent(chat->viewport(), &tip);
        EXPECT_EQ(QToolTip::text().toStdString(), expected) << name;
        QToolTip::hideText();
    }
}

// A text a few times taller than the chat could not be read to its end: the chat scrolled by
// whole rows, and a row taller than the chat has no position that shows its end. Its icons,
// centred on the row, were out of sight at either end.
TEST_F(ActionTest, ATextTallerThanTheChatScrollsToItsLastLineWithItsIconsAtItsTop) {
    std::string body;
    while (body.size() < 3000) body += "lorem ipsum dolor sit amet ";
    body.resize(3000 - std::string(" the very last words").size());
    body += " the very last words";
    ASSERT_EQ(body.size(), 3000u);
    voc::Message text;
    text.set_id(1);
    text.set_direction(voc::incoming);
    text.mutable_text()->set_text(body);
    auto w = window_with_chat({text});
    QListView* chat = show_chat(*w, 400);
    w->resize(w->width(), w->height() + 300 - chat->height());
    ASSERT_TRUE(wait_gui([&] { return chat->size() == QSize(400, 300); }))
        << chat->width() << "x" << chat->height();

    const QModelIndex index = chat->model()->index(0, 0);
    const QWidget* viewport = chat->viewport();
    // The view lays its rows out again a moment after its size changed.
    ASSERT_TRUE(wait_gui([&] {
        const QRect rect = chat->visualRect(index);
        return rect.right() < viewport->width() && rect.height() > 2 * viewport->height();
    })) << chat->visualRect(index).height();
    settle(chat);

    // At the top: the icons (the delivery check, the arrow) are drawn at the row's top, in view.
    chat->verticalScrollBar()->setValue(0);
    QRect rect = chat->visualRect(index);
    const Painted top = paint_row(chat, 0);
    const int button = dynamic_cast<MessageDelegate*>(chat->itemDelegate())
                           ->text_renderer()
                           .incoming()
                           ->sizeHint()
                           .height();
    int icons = 0;
    for (const auto& shape : top.shapes) {
        if (shape.kind != PaintRecorder::Shape::pixmap) continue;
        ++icons;
        EXPECT_LT(shape.rect.bottom() - rect.top(), 2 * button)
            << "an icon from " << shape.rect.top() << " to " << shape.rect.bottom() << ", row "
            << rect.top() << "+" << rect.height();
    }
    EXPECT_EQ(icons, 2);

    // A notch of the wheel moves a few lines, not a page or the whole row.
    QWheelEvent wheel(QPointF(viewport->rect().center()),
                      QPointF(viewport->mapToGlobal(viewport->rect().center())), QPoint(),
                      QPoint(0, -120), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(chat->viewport(), &wheel);
    EXPECT_GT(chat->verticalScrollBar()->value(), 0);
    EXPECT_LT(chat->verticalScrollBar()->value(), viewport->height() / 2);

    // At the end: the row's bottom and its last line are in view.
    chat->verticalScrollBar()->setValue(chat->verticalScrollBar()->maximum());
    rect = chat->visualRect(index);
    EXPECT_GE(rect.bottom(), 0);
    EXPECT_LT(rect.bottom(), viewport->height())
        << "row " << rect.top() << "+" << rect.height() << ", scrolled "
        << chat->verticalScrollBar()->value() << " of " << chat->verticalScrollBar()->maximum();
    const Painted end = paint_row(chat, 0);
    ASSERT_FALSE(end.pieces.empty());
    const auto last =
        std::max_element(end.pieces.begin(), end.pieces.end(),
                         [](const auto& a, const auto& b) { return a.at.y() < b.at.y(); });
    EXPECT_TRUE(last->text.endsWith("words")) << last->text.toStdString();
    EXPECT_GT(last->at.y(), 0);
    EXPECT_LE(last->at.y(), viewport->height()) << "the last line's base line";
}

// A text of a few thousand lines lost its first lines and showed blank below: its row was
// capped near 32,767 pixels and the text drawn centred in it. Whatever its length, a row begins
// with the text's first line and ends in view, and a double-click opens the whole text, whose
// first and last lines can each be scrolled into view.
TEST_F(ActionTest, TheFirstAndTheLastLineOfALongTextCanEachBeBroughtIntoView) {
    auto lines = [](int count) {
        std::string body;
        for (int n = 1; n <= count; ++n) {
            body += "line " + std::to_string(n) + " of " + std::to_string(count);
            if (n < count) body += '\n';
        }
        return body;
    };
    std::string single = "first words";
    while (single.size() < (1u << 20) - 11) single += " lorem";
    single.resize((1u << 20) - 11);
    single += " last words";
    ASSERT_EQ(single.size(), 1u << 20);
    struct Case {
        const char* what;
        voc::MessageDirection direction;
        std::string body;
        QString first;
        QString last;
    };
    const Case cases[] = {
        {"2,400 lines", voc::incoming, lines(2400), "line 1 of 2400", "line 2400 of 2400"},
        {"30,000 lines sent", voc::outgoing, lines(30000), "line 1 of 30000",
         "line 30000 of 30000"},
        {"one line of 1 MiB", voc::incoming, single, "first words", "last words"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        voc::Message text;
        text.set_id(1);
        text.set_direction(c.direction);
        text.mutable_text()->set_text(c.body);
        auto w = window_with_chat({text});
        QListView* chat = show_chat(*w, 400);
        const QModelIndex index = chat->model()->index(0, 0);
        const QWidget* viewport = chat->viewport();
        ASSERT_TRUE(wait_gui([&] { return chat->visualRect(index).right() < viewport->width(); }));
        settle(chat);

        // The row's top holds the text's first line, in view.
        chat->verticalScrollBar()->setValue(0);
        QRect rect = chat->visualRect(index);
        const Painted top = paint_row(chat, 0);
        ASSERT_FALSE(top.pieces.empty());
        const auto first =
            std::min_element(top.pieces.begin(), top.pieces.end(),
                             [](const auto& a, const auto& b) { return a.at.y() < b.at.y(); });
        EXPECT_TRUE(first->text.startsWith(c.first)) << first->text.left(40).toStdString();
        EXPECT_GT(first->at.y(), 0);
        EXPECT_LE(first->at.y(), viewport->height());

        // Scrolled to the end, the row's last painted line is in view, not blank space, and it
        // tells how to read the rest.
        chat->verticalScrollBar()->setValue(chat->verticalScrollBar()->maximum());
        const Painted end = paint_row(chat, 0);
        const auto bottom =
            std::max_element(end.pieces.begin(), end.pieces.end(),
                             [](const auto& a, const auto& b) { return a.at.y() < b.at.y(); });
        EXPECT_GT(bottom->at.y(), 0);
        EXPECT_LE(bottom->at.y(), viewport->height())
            << "row " << chat->visualRect(index).top() << "+" << chat->visualRect(index).height();
        QString shown;
        for (const auto& piece : end.pieces) shown += piece.text;
        EXPECT_TRUE(shown.contains("double-click", Qt::CaseInsensitive));

        // A double-click on the row opens the whole text.
        chat->verticalScrollBar()->setValue(0);
        rect = chat->visualRect(index);
        // The events a double-click brings to the row, in their order.
        const QPointF at(rect.center().x(), rect.top() + 5);
        for (QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease,
                                  QEvent::MouseButtonDblClick, QEvent::MouseButtonRelease}) {
            const Qt::MouseButtons held =
                type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
            QMouseEvent event(type, at, chat->viewport()->mapToGlobal(at), Qt::LeftButton, held,
                              Qt::NoModifier);
            QApplication::sendEvent(chat->viewport(), &event);
        }
        QPlainTextEdit* viewer = nullptr;
        ASSERT_TRUE(wait_gui([&] {
            viewer = w->findChild<QPlainTextEdit*>("textViewer");
            return viewer && viewer->isVisible();
        }));
        EXPECT_TRUE(viewer->isReadOnly());
        EXPECT_EQ(viewer->toPlainText().toStdString(), c.body);
        auto in_view = [&](QTextCursor::MoveOperation where) {
            QTextCursor cursor(viewer->document());
            cursor.movePosition(where);
            return viewer->viewport()->rect().contains(viewer->cursorRect(cursor));
        };
        QScrollBar* bar = viewer->verticalScrollBar();
        bar->setValue(bar->minimum());
        EXPECT_TRUE(in_view(QTextCursor::Start));
        EXPECT_TRUE(viewer->cursorForPosition(QPoint(1, 1)).block().text().startsWith(c.first));
        bar->setValue(bar->maximum());
        EXPECT_TRUE(in_view(QTextCursor::End));
        EXPECT_TRUE(viewer->document()->lastBlock().text().endsWith(c.last));
    }
}

// A chat as a drop of many files leaves it: files in every state both ways, and every
// `text_every`-th row a text of `text_bytes` in lines of a log.
std::vector<voc::Message> busy_chat(int count, int text_every, std::size_t text_bytes) {
    std::string text;
    for (int line = 1; text.size() < text_bytes; ++line)
        text += "line " + std::to_string(line) + " of the log, lorem ipsum dolor sit amet\n";
    text.resize(text_bytes);
    const voc::TransferStatus states[] = {voc::progress, voc::paused, voc::complete};
    std::vector<voc::Message> rows;
    for (int i = 1; i <= count; ++i) {
        const auto direction = i % 2 ? voc::incoming : voc::outgoing;
        if (i % text_every == 0) {
            voc::Message m;
            m.set_id(static_cast<std::uint64_t>(i));
            m.set_direction(direction);
            // Texts of their own: none is measured by the measure of another.
            m.mutable_text()->set_text(std::to_string(i) + text.substr(std::to_string(i).size()));
            rows.push_back(m);
        } else {
            rows.push_back(file_message(direction, static_cast<std::uint64_t>(i), states[i % 3]));
        }
    }
    return rows;
}

// Some pixel of `rect` in the viewport differs from the others: the row there was painted.
bool painted_in(QListView* chat, const QRect& rect) {
    const QImage image = chat->viewport()->grab(rect).toImage();
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (image.pixel(x, y) != image.pixel(0, 0)) return true;
        }
    }
    return false;
}

// With more rows than fit, the chat once showed nothing, no scroll bar either, and laid itself
// out again without end: its rows, laid out a few at a time, brought the scroll bar, which
// narrowed the rows and started the layout over.
TEST_F(ActionTest, EveryRowOfAChatIsDrawnAndCanBeScrolledToAndTheChatComesToRest) {
    struct Case {
        int rows;
        QSize window;  // empty: the window's first size
        int text_every = 5;
        std::size_t text_bytes = 300;
    };
    const Case cases[] = {
        {4, {}},
        {8, {}},
        {12, {}},
        {100, {}},
        {12, {480, 320}},
        // Rows that take more than a layout pass may spend measuring.
        {30, {}, 1, 16 * 1024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rows) + " rows, every " + std::to_string(c.text_every) +
                     "th a text of " + std::to_string(c.text_bytes) + " bytes, in a window of " +
                     (c.window.isEmpty() ? std::string("its first size")
                                         : std::to_string(c.window.width()) + "x" +
                                               std::to_string(c.window.height())));
        auto w = window_with_chat(busy_chat(c.rows, c.text_every, c.text_bytes));
        if (!c.window.isEmpty()) w->resize(c.window);
        w->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
        QListView* chat = view(*w, "chat");
        LayoutWatch watch(chat);
        EXPECT_TRUE(watch.rests(10000)) << watch.events << " layout events in 10 s";

        // Each row laid out at its measure, none left at a provisional size: the rows follow
        // one another without gap or overlap, and the scroll bar spans them. (A delegate of its
        // own measures each row at once, whatever the chat's delegate has spent.)
        const QAbstractItemModel* model = chat->model();
        const QWidget* viewport = chat->viewport();
        QStyleOptionViewItem option;
        option.initFrom(chat);
        option.widget = chat;
        int height = 0;
        for (int r = 0; r < model->rowCount(); ++r) {
            const QModelIndex index = model->index(r, 0);
            height += MessageDelegate().sizeHint(option, index).height();
            if (r > 0) {
                EXPECT_EQ(chat->visualRect(index).top(),
                          chat->visualRect(model->index(r - 1, 0)).bottom() + 1)
                    << "row " << r;
            }
        }
        if (c.rows > 4) {
            EXPECT_GT(height, viewport->height()) << "the case should overflow";
        }
        EXPECT_EQ(chat->verticalScrollBar()->maximum(), std::max(0, height - viewport->height()))
            << "rows " << height << " px high, the viewport " << viewport->height();

        for (int r = 0; r < model->rowCount(); ++r) {
            const QModelIndex index = model->index(r, 0);
            chat->scrollTo(index);
            const QRect rect = chat->visualRect(index);
            // A row taller than the chat shows its top.
            const QRect shown = rect & viewport->rect();
            const bool in_view = rect.height() > viewport->height()
                                     ? shown.top() == rect.top() && !shown.isEmpty()
                                     : shown == rect;
            const QModelIndex there = chat->indexAt(shown.center());
            if (!in_view || there != index) {
                ADD_FAILURE() << "row " << r << " at " << rect.y() << "+" << rect.height()
                              << " in a viewport of " << viewport->height() << " px; its centre "
                              << (there.isValid() ? "is row " + std::to_string(there.row())
                                                  : std::string("is no row"));
                break;
            }
            if (r == 0 || r == model->rowCount() - 1) {
                EXPECT_TRUE(painted_in(chat, shown)) << "row " << r;
            }
        }
        // Scrolling is no reason to lay out again.
        EXPECT_TRUE(watch.rests(5000)) << watch.events << " layout events in 5 s";
    }
}

TEST_F(WindowTest, SettingsOkBeforeTheRepliesSendsNothingItDoesNotKnow) {
    server.hold("ConfirmIncomingFileRemoval");
    server.hold("DownloadsDir");
    when_modal([](QWidget* d) { qobject_cast<QDialog*>(d)->accept(); });
    show_settings_dialog(rpc);
    // The replies come after the dialog went, and are delivered while the application runs:
    // each call holds the Rpc until then.
    server.release("ConfirmIncomingFileRemoval");
    server.release("DownloadsDir");
    EXPECT_TRUE(wait_gui([&] { return rpc.use_count() == 1; }));
    EXPECT_EQ(server.calls("SetName"), 0u);
    EXPECT_EQ(server.calls("SetConfirmIncomingFileRemoval"), 0u);
    EXPECT_EQ(server.calls("SetDownloadsDir"), 0u);
    EXPECT_TRUE(QSettings().value("settings_dialog/geometry").toRect().isValid());
}

TEST_F(WindowTest, SettingsOkSendsWhatWasReadAndEdited) {
    cli::NameRep name;
    name.set_name("desk");
    server.open_with("NameStateFlow", {message_ptr(name)});
    server.answer("ConfirmIncomingFileRemoval", boolean(true));
    cli::DownloadsDirRep dir;
    dir.mutable_inner()->set_path_uri("/home/u/Downloads");
    server.answer("DownloadsDir", dir);
    when_modal([](QWidget* d) {
        auto* edit = d->findChild<QLineEdit*>();
        auto* button = d->findChild<QPushButton*>(QString(), Qt::FindDirectChildrenOnly);
        ASSERT_TRUE(wait_gui([&] {
            return edit->text() == "desk" && button->text() == "/home/u/Downloads" &&
                   d->findChild<QCheckBox*>()->isChecked();
        }));
        d->findChild<QCheckBox*>()->click();
        qobject_cast<QDialog*>(d)->accept();
    });
    show_settings_dialog(rpc);
    ASSERT_TRUE(server.wait_for_calls("SetConfirmIncomingFileRemoval", 1));
    ASSERT_TRUE(server.wait_for_calls("SetDownloadsDir", 1));
    EXPECT_EQ(server.requests_of<cli::SetNameReq>("SetName").at(0).name(), "desk");
    EXPECT_FALSE(server.requests_of<voc::Bool>("SetConfirmIncomingFileRemoval").at(0).inner());
    EXPECT_EQ(
        server.requests_of<cli::SetDownloadsDirReq>("SetDownloadsDir").at(0).inner().path_uri(),
        "/home/u/Downloads");
}

TEST_F(WindowTest, SetNameGivesUpAfterFiveSeconds) {
    cli::NameRep name;
    name.set_name("desk");
    server.open_with("NameStateFlow", {message_ptr(name)});
    server.hold("SetName");
    when_modal([](QWidget* d) {
        auto* edit = d->findChild<QLineEdit*>();
        ASSERT_TRUE(wait_gui([&] { return edit->text() == "desk"; }));
        qobject_cast<QDialog*>(d)->accept();
    });
    QElapsedTimer clock;
    clock.start();
    show_settings_dialog(rpc);
    EXPECT_LT(clock.elapsed(), 8000);
    EXPECT_TRUE(server.wait_for_cancelled("SetName", 1));
}

// A value the back end refuses is told in the window's bar, with the back end's reason.
TEST_F(WindowTest, SettingsRefusalsAreShownWithTheirReasons) {
    cli::NameRep name;
    name.set_name("desk");
    server.open_with("NameStateFlow", {message_ptr(name)});
    cli::DownloadsDirRep dir;
    dir.mutable_inner()->set_path_uri("/home/u/Downloads");
    server.answer("DownloadsDir", dir);
    server.fail("SetName", test::user_friendly("the name is taken"));
    server.fail("SetDownloadsDir", test::user_friendly("the folder is gone"));
    auto w = make_window();
    when_modal([](QWidget* d) {
        ASSERT_TRUE(wait_gui([&] {
            return d->findChild<QLineEdit*>()->text() == "desk" &&
                   d->findChild<QPushButton*>(QString(), Qt::FindDirectChildrenOnly)->text() ==
                       "/home/u/Downloads";
        }));
        qobject_cast<QDialog*>(d)->accept();
    });
    action(*w, "actionSettings")->trigger();
    auto shown = [&](const QString& text) {
        const auto& entries = w->snackbar()->entries();
        return std::any_of(entries.begin(), entries.end(),
                           [&](const Snackbar::Entry& e) { return e.text == text; });
    };
    EXPECT_TRUE(wait_gui([&] { return shown("Failed to change the name, the name is taken"); }));
    EXPECT_TRUE(wait_gui(
        [&] { return shown("Failed to change the downloads directory, the folder is gone"); }));
}

// The name field takes what the back end takes: at most 255 bytes of UTF-8.
TEST_F(WindowTest, TheNameFieldTakesAtMostTheBytesOfAName) {
    when_modal([](QWidget* d) {
        auto* edit = d->findChild<QLineEdit*>();
        for (int i = 0; i < 200; ++i) {
            QTest::sendKeyEvent(QTest::Click, edit, Qt::Key_Eacute, QString(QChar(0xE9)),
                                Qt::NoModifier);
        }
        EXPECT_EQ(edit->text().toUtf8().size(), 254);
        QTest::keyClicks(edit, "ab");
        EXPECT_EQ(edit->text().toUtf8().size(), 255);
        EXPECT_TRUE(edit->text().endsWith('a'));
        qobject_cast<QDialog*>(d)->accept();
    });
    show_settings_dialog(rpc);
    ASSERT_EQ(server.calls("SetName"), 1u);
    EXPECT_EQ(server.requests_of<cli::SetNameReq>("SetName").at(0).name().size(), 255u);
}

// Picks `folder` in the folder dialog that `button` opens over `settings`.
void pick_folder(QWidget* settings, QPushButton* button, const QString& folder) {
    when_modal(
        [folder](QWidget* f) {
            auto* files = qobject_cast<QFileDialog*>(f);
            ASSERT_NE(files, nullptr);
            files->setDirectory(folder);
            static_cast<QDialog*>(files)->accept();
        },
        settings);
    button->click();
}

TEST_F(WindowTest, TheFolderChosenLastIsShownAndSaved) {
    QTemporaryDir before;
    QTemporaryDir other;
    cli::DownloadsDirRep dir;
    dir.mutable_inner()->set_path_uri(before.path().toStdString());
    server.answer("DownloadsDir", dir);
    when_modal([&](QWidget* d) {
        auto* button = d->findChild<QPushButton*>(QString(), Qt::FindDirectChildrenOnly);
        ASSERT_TRUE(wait_gui([&] { return button->text() == before.path(); }));
        pick_folder(d, button, other.path());
        EXPECT_EQ(button->text().toStdString(), other.path().toStdString());
        pick_folder(d, button, before.path());
        EXPECT_EQ(button->text().toStdString(), before.path().toStdString());
        qobject_cast<QDialog*>(d)->accept();
    });
    show_settings_dialog(rpc);
    ASSERT_TRUE(server.wait_for_calls("SetDownloadsDir", 1));
    EXPECT_EQ(
        server.requests_of<cli::SetDownloadsDirReq>("SetDownloadsDir").at(0).inner().path_uri(),
        before.path().toStdString());
}

// Shows the settings dialog from the window, hands it to `look` and closes it.
void look_at_settings(MainWindow& w, std::function<void(QDialog*)> look) {
    when_modal([look](QWidget* d) {
        auto* dialog = qobject_cast<QDialog*>(d);
        ASSERT_NE(dialog, nullptr);
        look(dialog);
        dialog->reject();
    });
    w.findChild<QAction*>("actionSettings")->trigger();
}

TEST_F(WindowTest, TheSettingsFieldsTakeTheDialogsWidth) {
    auto w = make_window();
    int field = 0;
    int whole = 0;
    int button = 0;
    look_at_settings(*w, [&](QDialog* d) {
        whole = d->width();
        field = d->findChild<QLineEdit*>()->width();
        button = d->findChild<QPushButton*>(QString(), Qt::FindDirectChildrenOnly)->width();
    });
    ASSERT_GT(whole, 0);
    EXPECT_GT(field, whole / 2) << field << " of " << whole;
    EXPECT_EQ(button, field);
}

TEST_F(WindowTest, ASavedSettingsPositionIsTakenOnlyWhereItsTitleBarCanBeSeen) {
    auto w = make_window();
    // Off the screen's centre, where a dialog without a window would go.
    w->resize(500, 350);
    w->move(20, 30);
    w->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    struct Case {
        const char* where;
        QRect saved;
        bool restored;
    };
    const Case cases[] = {
        {"on the screen", QRect(40, 80, 450, 180), true},
        {"title bar above the top edge", QRect(40, screen.top() - 5, 450, 180), false},
        {"far above", QRect(40, -900, 450, 180), false},
        {"on a screen that is gone", QRect(screen.right() + 400, 80, 450, 180), false},
        {"an older form of the key", QRect(), false},
    };
    for (const auto& c : cases) {
        if (c.saved.isValid()) {
            QSettings().setValue("settings_dialog/geometry", c.saved);
        } else {
            QSettings().setValue("settings_dialog/geometry", QByteArray("\x01\xd9\xd0\xcb", 4));
        }
        QRect shown;
        look_at_settings(*w, [&](QDialog* d) { shown = d->geometry(); });
        if (c.saved.isValid()) {
            EXPECT_EQ(shown.size(), c.saved.size()) << c.where;
        }
        if (c.restored) {
            EXPECT_EQ(shown.topLeft(), c.saved.topLeft()) << c.where;
        } else {
            const QPoint off = shown.center() - w->geometry().center();
            EXPECT_LE(off.manhattanLength(), 4) << c.where << " " << shown.x() << "," << shown.y();
        }
    }
}

TEST_F(WindowTest, TheFirstRunPromptAsksOncePerDefaultNameAndDoesNotLoop) {
    const std::string first = "user-" + std::string(36, 'a');
    cli::NameRep name;
    name.set_name(first);
    server.answer("SetNameIsAsked", boolean(false));
    server.open_with("NameStateFlow", {message_ptr(name)});
    QString box;
    int dialogs = 0;
    // The box, then the settings dialog, closed with OK without renaming.
    auto answer_prompt = [&] {
        close_box(&box);
        when_modal(
            [&](QWidget* d) {
                ++dialogs;
                if (auto* dialog = qobject_cast<QDialog*>(d)) dialog->accept();
            },
            nullptr);
    };
    answer_prompt();
    auto w = make_window();
    ASSERT_TRUE(wait_gui([&] { return dialogs == 1; }));
    EXPECT_EQ(box, "You can set your name in the settings");

    // The dialog's OK reports the same default name again: no second prompt.
    box.clear();
    server.push("NameStateFlow", name);
    QTest::qWait(300);
    EXPECT_TRUE(box.isEmpty());

    // Another default name asks again.
    answer_prompt();
    name.set_name("user-" + std::string(36, 'b'));
    server.push("NameStateFlow", name);
    ASSERT_TRUE(wait_gui([&] { return dialogs >= 2; }));
    EXPECT_EQ(box, "You can set your name in the settings");
}

}  // namespace
}  // namespace tavirin::ui::testing
