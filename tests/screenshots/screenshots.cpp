// Pictures of the window's main states, for anyone who wants to see the program without running
// it: `tavirin_screenshots <folder>` writes one PNG per state into the folder. The window runs
// against the in-process fake of the control service, which serves made-up but typical content,
// so every picture is the same on every run; the help page is the back end's own.
// scripts/screenshots.sh runs it on a virtual display.

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QSettings>
#include <QSplitter>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>
#include <QTimer>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "frontend/support/fake_cli_server.hpp"
#include "help_page.hpp"
#include "ui/main_window.hpp"
#include "ui/peers_model.hpp"
#include "ui/snackbar.hpp"

namespace {

using tavirin::test::FakeCliServer;
using tavirin::test::message_ptr;
using tavirin::ui::MainWindow;

// The limit for one wait, in milliseconds. It applies to wait and to on_modal alike, and on_modal
// counts it from the moment it is called, not from the opening of the dialog.
constexpr int wait_ms = 5000;

voc::Bool boolean(bool value) {
    voc::Bool b;
    b.set_inner(value);
    return b;
}

voc::NetworkInterface interface(const char* name, voc::NetworkInterfaceType type,
                                const char* address) {
    voc::NetworkInterface i;
    i.set_name(name);
    i.set_type(type);
    i.set_address(address);
    i.set_address_len(24);
    return i;
}

// Only the low half of the id is filled, which is enough to tell the few peers here apart.
voc::Peer peer(std::uint64_t id, const char* ip, const char* name) {
    voc::Peer p;
    p.mutable_id()->set_low(id);
    p.set_ip(ip);
    p.set_name(name);
    return p;
}

// Neither done against size nor speed against status is checked, so callers have to pass values
// that fit together. The finished files below pass the same number for both sizes.
voc::Message file(std::uint64_t id, voc::MessageDirection direction, const char* name,
                  std::uint64_t size, std::uint64_t done, voc::TransferStatus status,
                  float speed = 0) {
    voc::Message m;
    m.set_id(id);
    m.set_direction(direction);
    auto* f = m.mutable_file();
    f->set_file_name(name);
    f->set_file_size(size);
    f->set_file_transferred(done);
    f->set_transfer_status(status);
    f->set_mbytes_per_sec(speed);
    return m;
}

voc::Message text(std::uint64_t id, voc::MessageDirection direction, const char* body) {
    voc::Message m;
    m.set_id(id);
    m.set_direction(direction);
    m.mutable_text()->set_text(body);
    return m;
}

// inner is created by the first message added, so an empty list gives a reply in which inner is
// not set at all.
cli::ChatRep chat(const std::vector<voc::Message>& messages) {
    cli::ChatRep rep;
    for (const auto& m : messages) *rep.mutable_inner()->add_messages() = m;
    return rep;
}

// Takes the pictures and remembers whether anything went wrong. A failure is printed and the run
// goes on, so one missing state does not cost the remaining pictures; main turns ok() into the
// exit status.
class Shooter {
public:
    explicit Shooter(QString folder) : folder_(std::move(folder)) {}

    void save(const QPixmap& picture, const char* name) {
        const QString path = QDir(folder_).filePath(QString::fromLatin1(name) + ".png");
        // A null pixmap, such as the grab of a widget without a size, counts as a failure just
        // like a file that cannot be written.
        if (picture.isNull() || !picture.save(path)) {
            std::fprintf(stderr, "could not write %s\n", qPrintable(path));
            ok_ = false;
            return;
        }
        std::printf("%s\n", qPrintable(path));
    }

    // Waits for `ready`, processing events; a picture whose state never came is a failure.
    bool wait(const std::function<bool()>& ready, const char* what) {
        // Events are processed while waiting, which lets the window handle the server's replies; a
        // plain sleep would block them.
        if (QTest::qWaitFor(ready, wait_ms)) return true;
        std::fprintf(stderr, "timed out waiting for %s\n", what);
        ok_ = false;
        return false;
    }

    // Once a modal box or dialog is open and `ready` holds for it, takes its picture (through
    // `take`) and closes it.
    void on_modal(const std::function<bool(QWidget*)>& ready,
                  const std::function<QPixmap(QWidget*)>& take, const char* name) {
        // Has to be armed before the action that opens the dialog: a modal dialog may run its own
        // event loop inside trigger(), and only a timer still gets a turn there. The timer is on
        // the heap because it outlives this call, and the callback uses this object, so the
        // Shooter has to live until it has fired.
        auto* timer = new QTimer;
        // Shared, because the callback is stored as a copy and needs the start time set here.
        auto clock = std::make_shared<QElapsedTimer>();
        clock->start();
        timer->setInterval(20);
        QObject::connect(timer, &QTimer::timeout, [this, timer, clock, ready, take, name] {
            QWidget* modal = QApplication::activeModalWidget();
            const bool shown = modal && ready(modal);
            // Keeps polling while no dialog is open or its content has not arrived; once the limit
            // has passed, it goes on with shown false and reports the timeout.
            if (!shown && clock->elapsed() < wait_ms) return;
            // Stopped before processEvents below, which could otherwise fire the timer again and
            // take the picture twice. Deletion is deferred, since this code runs inside the
            // timer's own signal.
            timer->stop();
            timer->deleteLater();
            if (shown) {
                // What just came in may still wait for its layout pass and repaint.
                QCoreApplication::processEvents();
                save(take(modal), name);
            } else {
                std::fprintf(stderr, "timed out waiting for %s\n", name);
                ok_ = false;
            }
            // Closed after a timeout too: if the dialog runs its own event loop, trigger() would
            // otherwise not return and the program would hang.
            if (modal) modal->close();
        });
        timer->start();
    }

    bool ok() const { return ok_; }

private:
    QString folder_;
    bool ok_ = true;
};

// The window with the box drawn where the toolkit placed it over the window.
QPixmap window_with(MainWindow& window, QWidget* box) {
    // Grabbing the window renders only the window and its children, and a box is a top-level
    // widget of its own, so it is painted on top. The difference of the global corners gives the
    // place: with the window at (100, 100) and the box at (300, 250) it is drawn at (200, 150).
    QPixmap picture = window.grab();
    QPainter painter(&picture);
    painter.drawPixmap(box->mapToGlobal(QPoint(0, 0)) - window.mapToGlobal(QPoint(0, 0)),
                       box->grab());
    return picture;
}

// Replaces the selection but leaves the current index where it was. The row has to exist already,
// which is why callers wait for the model first.
void select(QListView* view, int row) {
    view->selectionModel()->select(view->model()->index(row, 0),
                                   QItemSelectionModel::ClearAndSelect);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
        return 2;
    }
    // The platform plugin is chosen in QApplication's constructor, so this has to come before it.
    // A value that is already set, such as one for a virtual display, is kept.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Tavirin"));
    QCoreApplication::setOrganizationName(QStringLiteral("Orvelt"));
    // Settings go to a folder that is deleted at the end, so that the user's own ones neither show
    // in the pictures nor change. The path has to be set before the first QSettings is created,
    // and the folder is declared before the window so that it outlives it.
    QTemporaryDir settings_dir;
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settings_dir.path());
    // Creates missing parent folders as well and accepts an existing folder. If it fails, the
    // pictures cannot be saved and the exit status tells.
    QDir().mkpath(QString::fromLocal8Bit(argv[1]));
    Shooter shooter(QString::fromLocal8Bit(argv[1]));

    // Declared before the window, which asks for the port through a reference, so the server is
    // destroyed after it. The answers are prepared before the window exists, so that its first
    // calls already find them.
    FakeCliServer server;
    server.answer("SetNameIsAsked", boolean(true));
    cli::NetworkInterfacesRep interfaces;
    *interfaces.add_inner() = interface("wlan0", voc::Wifi, "192.168.1.23");
    *interfaces.add_inner() = interface("eth0", voc::Ethernet, "10.0.0.5");
    server.open_with("NetworkInterfacesStateFlow", {message_ptr(interfaces)});
    // A copy of the first entry of the list above, so the chooser has a matching entry to select.
    cli::NetworkInterfaceRep current;
    *current.mutable_inner() = interfaces.inner(0);
    server.open_with("NetworkInterfaceStateFlow", {message_ptr(current)});
    server.open_with("PeersStateFlow", {message_ptr(cli::PeersRep())});

    MainWindow window([&] { return server.port(); }, [] {});
    window.show();
    // The views are found by object name, so these strings have to match the names set in the
    // window.
    auto* peers = window.findChild<QListView*>("peers");
    auto* chat_view = window.findChild<QListView*>("chat");
    if (!QTest::qWaitForWindowExposed(&window)) return 1;
    // A combo box has the index -1 while nothing is chosen, so 0 or more means that the list and
    // the current interface have arrived.
    shooter.wait([&] { return window.findChild<QComboBox*>()->currentIndex() >= 0; },
                 "the network chooser");
    shooter.save(window.grab(), "empty-window");

    cli::PeersRep two;
    *two.add_peers() = peer(1, "192.168.1.31", "Kitchen laptop");
    *two.add_peers() = peer(2, "192.168.1.40", "user-3f2a9c1e-8b7d-4e21-9a6f-0c5d2e7b1a44");
    server.push("PeersStateFlow", two);
    // A push reaches the model only after the window has processed it, so the row count is waited
    // for before the picture is taken.
    shooter.wait([&] { return window.peers_model()->rowCount() == 2; }, "two peers");
    shooter.save(window.grab(), "peer-list");

    // A name of 63 characters: elided on its own line, the address whole below it.
    cli::PeersRep three = two;
    *three.add_peers() =
        peer(3, "192.168.1.52", "Conference room projector of the third floor east wing room 219");
    server.push("PeersStateFlow", three);
    shooter.wait([&] { return window.peers_model()->rowCount() == 3; }, "the long name");
    shooter.save(window.grab(), "peer-long-name");

    using voc::MessageDirection::incoming;
    using voc::MessageDirection::outgoing;
    // The same id and name as the file in progress below, now with all 734003200 bytes
    // transferred: the later state of one transfer.
    const auto photos_done =
        file(1, incoming, "holiday-photos.zip", 734003200, 734003200, voc::complete);
    // Prepared before the peer is selected, so that the chat opens with this content. The file
    // stands at 312 of 700 MiB, about 44.6 %.
    server.open_with("ChatStateFlow",
                     {message_ptr(chat({file(1, incoming, "holiday-photos.zip", 734003200,
                                             327155712, voc::progress, 11.42f),
                                        text(1, incoming, "Here are the photos from Saturday")}))});
    select(peers, 0);
    // The view may have no model until the chat is open, so the pointer is tested before the rows
    // are counted.
    shooter.wait([&] { return chat_view->model() && chat_view->model()->rowCount() == 2; },
                 "the chat");
    select(chat_view, 0);
    shooter.save(window.grab(), "chat-file-in-progress");

    // A push carries the whole chat and not just what is new, so the earlier messages are
    // repeated. The id 1 occurs four times here, once for each combination of kind and direction.
    server.push("ChatStateFlow",
                chat({photos_done, text(1, incoming, "Here are the photos from Saturday"),
                      file(1, outgoing, "report.pdf", 2411724, 2411724, voc::complete),
                      text(1, outgoing, "Thanks, got them all")}));
    // The row count tells that the new content has arrived, which works only because each chat
    // differs in length from the one before: 2, 4, 2, 3 and 2 rows. Keep this in mind when adding
    // a state.
    shooter.wait([&] { return chat_view->model()->rowCount() == 4; }, "the finished chat");
    chat_view->selectionModel()->clear();
    shooter.save(window.grab(), "chat-finished");

    window.snackbar()->show_error(
        QObject::tr("Failed to send"),
        tavirin::rpc::TaError(tavirin::test::user_friendly("not connected")));
    QCoreApplication::processEvents();
    shooter.save(window.grab(), "snackbar");

    // 515396075 of 1288490188 bytes, which is 40 %. The error is set inside the file, beside the
    // paused status.
    auto paused = file(2, incoming, "lecture-recording.mp4", 1288490188, 515396075, voc::paused);
    *paused.mutable_file()->mutable_error() = tavirin::test::user_friendly("not connected");
    server.push("ChatStateFlow", chat({photos_done, paused}));
    shooter.wait([&] { return chat_view->model()->rowCount() == 2; }, "the paused file");
    select(chat_view, 1);
    // Both this answer and the watcher have to be ready before the action is triggered, because
    // the box may already be open when trigger() returns.
    server.answer("ConfirmIncomingFileRemoval", boolean(true));
    shooter.on_modal([](QWidget* w) { return qobject_cast<QMessageBox*>(w) != nullptr; },
                     [&](QWidget* box) { return window_with(window, box); }, "removal-box");
    window.findChild<QAction*>("actionDelete")->trigger();
    shooter.wait([] { return QApplication::activeModalWidget() == nullptr; }, "the removal box");

    cli::NameRep name;
    name.set_name("Study desktop");
    server.open_with("NameStateFlow", {message_ptr(name)});
    cli::DownloadsDirRep downloads;
    downloads.mutable_inner()->set_path_uri("/home/sam/Downloads");
    server.answer("DownloadsDir", downloads);
    // The dialog is open before its values have arrived, so the picture waits for the name in the
    // line edit, the checked box and a button showing the downloads folder. Without these
    // conditions it could show a half-filled dialog.
    shooter.on_modal(
        [](QWidget* w) {
            const auto* line = w->findChild<QLineEdit*>();
            const auto* box = w->findChild<QCheckBox*>();
            const auto buttons = w->findChildren<QPushButton*>();
            return line && !line->text().isEmpty() && box && box->isChecked() &&
                   std::any_of(buttons.begin(), buttons.end(), [](QPushButton* b) {
                       return b->text() == QStringLiteral("/home/sam/Downloads");
                   });
        },
        [](QWidget* dialog) { return dialog->grab(); }, "settings-dialog");
    window.findChild<QAction*>("actionSettings")->trigger();

    cli::FaqRep faq;
    // The page is the real one from the back end, passed through the fake server like any other
    // reply.
    faq.set_html(help_page());
    server.answer("Faq", faq);
    shooter.on_modal(
        [](QWidget* w) {
            // The text edit exists before the page is loaded, so its plain text has to be
            // non-empty.
            const auto* edit = w->findChild<QTextEdit*>();
            return edit && !edit->toPlainText().isEmpty();
        },
        [](QWidget* dialog) { return dialog->grab(); }, "help-dialog");
    window.findChild<QAction*>("actionHelp")->trigger();

    // A long text and a long file name: the text wraps inside its row, the name is elided in
    // the middle with the bar, its percentage, the speed and the arrow beside and below it, and
    // the short text after the long one stays in view although the long one is selected.
    std::string long_text =
        "The slides for Monday are in the shared folder; the link is long because the server puts "
        "the whole path into it: ";
    long_text += "https://files.example.net/share/";
    // 180 letters without a space cannot be wrapped between words, so the row has to break inside
    // the word to stay as wide as the chat.
    long_text += std::string(180, 'q');
    long_text += " and it still has to be pasted whole.";
    // The long text is row 1, between the file at 19 of 50 MiB, or 38 %, and the short reply whose
    // visibility the picture shows.
    server.push("ChatStateFlow",
                chat({file(3, incoming,
                           "Quarterly results of the northern region sales team with every "
                           "appendix, the board's comments and the second corrected version of "
                           "the forecast tables for the next two years (final).pdf",
                           52428800, 19922944, voc::progress, 8.75f),
                      text(4, incoming, long_text.c_str()), text(5, outgoing, "Got it")}));
    shooter.wait([&] { return chat_view->model()->rowCount() == 3; }, "the long text and name");
    select(chat_view, 1);
    // select() has left the current index alone. Making the row current can scroll the view to it,
    // so the picture also covers that case.
    chat_view->setCurrentIndex(chat_view->model()->index(1, 0));
    // The rows are measured again a moment after the chat's width changes.
    shooter.wait([&] { return chat_view->horizontalScrollBar()->maximum() == 0; },
                 "rows as wide as the chat");
    // The message shown for the earlier picture may still be there and would cover part of this
    // one.
    shooter.wait([&] { return window.snackbar()->entries().empty(); }, "the snackbar to go");
    QCoreApplication::processEvents();
    shooter.save(window.grab(), "chat-long-text-and-name");

    // A text a few times taller than a narrow chat, scrolled to its end: the chat scrolls by
    // pixels, so the row's last lines come into view (its icons stay at its top, above them).
    const char* directions =
        "Directions for Saturday, since the map link does not open on every phone.\n\n"
        "Take the motorway north until the exit for the harbour, then keep left at the first "
        "two roundabouts and right at the third, where the petrol station is. After about two "
        "kilometres the road narrows and goes up through the vineyards; there is a small chapel "
        "on the left, and the gravel track just after it is ours. Drive slowly there, the track "
        "has deep ruts after the rain, and the gate at its end is closed but not locked: lift "
        "the latch, drive through and close it behind you, or the neighbour's goats come into "
        "the garden and eat everything.\n\n"
        "Park under the walnut trees on the right of the house, not in front of the barn, "
        "because the tractor has to get out early in the morning. The front door sticks a "
        "little: pull it towards you while you turn the key. The key itself is in the blue pot "
        "beside the steps, under the saucer.\n\n"
        "Inside, the light switches are on the wrong side of every door, sorry. The fuse box is "
        "in the pantry, above the shelf with the jars, in case the oven and the kettle are on "
        "at the same time again. The boiler needs about half an hour before the water is "
        "properly hot; the switch is in the bathroom, behind the mirror.\n\n"
        "Bedrooms: you two take the one at the top of the stairs with the balcony, the children "
        "the room with the bunk beds next to it. Fresh sheets are in the chest on the landing, "
        "towels in the bathroom cupboard. There is a travel cot in the attic if you need it; "
        "the ladder is behind the bathroom door.\n\n"
        "Food: the fridge has milk, butter, eggs and cheese, and there is bread in the freezer. "
        "The bakery in the village opens at seven and closes at noon, and on Sundays it is the "
        "only shop open at all. The market is on Saturday morning on the square by the church; "
        "the cherries from the stall at the corner are the best.\n\n"
        "If anything goes wrong, Marta next door has a key and speaks a little English; her "
        "number is on the fridge. We arrive on Sunday around lunchtime with the rest of the "
        "family.\n\n"
        "See you on Sunday, and have a good drive!";
    server.push("ChatStateFlow", chat({text(6, incoming, directions),
                                       text(7, outgoing, "Thank you, we leave at eight")}));
    shooter.wait([&] { return chat_view->model()->rowCount() == 2; }, "the long text");
    // Only the text's end matters in this picture, so nothing is left highlighted.
    chat_view->selectionModel()->clear();
    window.resize(700, 480);
    auto* splitter = window.findChild<QSplitter*>("splitter");
    // 280 and 420 share out the window's 700 pixels; the splitter scales them to the room it
    // really has. The chat has to be narrow enough for the text to become taller than the view.
    splitter->setSizes({280, 420});
    // A plain index is valid only until the model changes, so it is taken after the new rows have
    // arrived and used with no further push.
    const QModelIndex long_row = chat_view->model()->index(0, 0);
    shooter.wait(
        [&] {
            // Two things have to hold: the row was measured again for the narrower chat, and it is
            // taller than the visible area, or there would be nothing to scroll. right() is the
            // last pixel inside the rectangle, so a row filling a view 400 wide has 399 there and
            // passes.
            const QRect rect = chat_view->visualRect(long_row);
            return rect.right() < chat_view->viewport()->width() &&
                   rect.height() > chat_view->viewport()->height();
        },
        "the long text measured in the narrow chat");
    // Scrolls only after the row has its final height; a later measurement would move the end away
    // from the position reached here.
    chat_view->scrollToBottom();
    shooter.wait(
        [&] {
            const QScrollBar* bar = chat_view->verticalScrollBar();
            // Without the first condition a chat that cannot scroll would pass at once, with value
            // and maximum both 0.
            return bar->maximum() > 0 && bar->value() == bar->maximum();
        },
        "the chat scrolled to its end");
    QCoreApplication::processEvents();
    shooter.save(window.grab(), "chat-long-text-end");

    window.close();
    // 1 if a wait ran out or a picture could not be written at some point, even when the later
    // ones succeeded.
    return shooter.ok() ? 0 : 1;
}
