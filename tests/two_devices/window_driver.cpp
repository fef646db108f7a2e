/*
 * Turns command lines read from a descriptor into actions on the window's own widgets and writes
 * one answer line for each. The notifier wakes read_input(), which gathers bytes in pending_ and
 * hands whole lines to handle() in order of arrival. An await does not block the event loop: it
 * sets awaiting_, which holds back later commands, while a timer repeats the query until the
 * needle shows or the limit passes. Actions that would sit in a dialog's own loop are posted, so
 * that their answer goes out first. End of input closes the window once no await is pending.
 */
#include "two_devices/window_driver.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QSocketNotifier>
#include <QStyleOptionViewItem>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <cerrno>

#include "ui/main_window.hpp"
#include "ui/message_delegate.hpp"
#include "ui/peers_model.hpp"
#include "ui/variant_value.hpp"

namespace tavirin::two_devices {
namespace {

// How often an await looks again at what the window shows.
constexpr int await_interval_ms = 50;

std::string utf8(const QString& text) {
    return text.toStdString();
}

// Splits at the first space only, so the rest keeps its own spaces: "text hello from alpha" gives
// "text" and "hello from alpha". A line without a space gives an empty second part.
std::pair<std::string, std::string> split_word(const std::string& line) {
    const auto space = line.find(' ');
    if (space == std::string::npos) return {line, {}};
    return {line.substr(0, space), line.substr(space + 1)};
}

// isHidden() tells whether the widget itself was hidden, whereas isVisible() would also depend on
// its parents being shown. "both" covers the two being shown as well as the two being hidden.
const char* arrow(const QWidget* up, const QWidget* down) {
    if (!up->isHidden() && down->isHidden()) return "up";
    if (up->isHidden() && !down->isHidden()) return "down";
    return "both";
}

// The state is read from which of three buttons, found by object name, is not hidden. The first
// match in this order wins.
const char* file_state(const QWidget& renderer) {
    for (const char* state : {"complete", "paused", "progressing"}) {
        if (!renderer.findChild<QToolButton*>(state)->isHidden()) return state;
    }
    return "none";
}

// The settings dialog's button that shows the downloads folder and opens the folder dialog; the
// dialog's own buttons are the button box's.
QPushButton* folder_button() {
    auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    if (dialog == nullptr) return nullptr;
    // Looking at direct children only leaves out the buttons inside the button box. Any count
    // other than one means that this is not the expected dialog.
    const auto buttons = dialog->findChildren<QPushButton*>(QString(), Qt::FindDirectChildrenOnly);
    return buttons.size() == 1 ? buttons.first() : nullptr;
}

}  // namespace

// The window is the QObject parent and deletes the driver, so the creator does not have to keep
// the pointer. The notifier and the timer belong to the driver in the same way. The input is made
// non-blocking because read_input() reads until nothing is left, and a blocking read would freeze
// the window.
WindowDriver::WindowDriver(ui::MainWindow& window, int in, int out)
    : QObject(&window),
      window_(window),
      in_(in),
      out_(out),
      notifier_(new QSocketNotifier(in, QSocketNotifier::Read, this)),
      await_timer_(new QTimer(this)) {
    ::fcntl(in_, F_SETFL, ::fcntl(in_, F_GETFL) | O_NONBLOCK);
    connect(notifier_, &QSocketNotifier::activated, this, [this] { read_input(); });
    await_timer_->setInterval(await_interval_ms);
    connect(await_timer_, &QTimer::timeout, this, [this] { check_await(); });
}

// Runs when input arrives and again after each await. The first loop drains the descriptor, the
// second handles the complete lines; an unfinished line stays in pending_ until its newline comes.
void WindowDriver::read_input() {
    char buffer[4096];
    while (!input_ended_) {
        const auto got = ::read(in_, buffer, sizeof buffer);
        if (got > 0) {
            pending_.append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0) {
            input_ended_ = true;
            // A descriptor at its end stays readable, so the notifier would otherwise fire without
            // pause.
            notifier_->setEnabled(false);
        } else if (errno != EINTR) {
            // Usually EAGAIN: nothing more to read for now.
            break;
        }
    }
    // An await can start inside handle(), so the flag is tested before each line. Commands behind
    // it wait, which keeps the answers in the order of the commands.
    while (!awaiting_) {
        const auto end = pending_.find('\n');
        if (end == std::string::npos) break;
        const std::string line = pending_.substr(0, end);
        // Removed before it is handled, so that a nested call of read_input() could not run the
        // same line twice.
        pending_.erase(0, end + 1);
        handle(line);
    }
    // The driving test is gone and every command it sent has its answer: the user closes the
    // window.
    if (input_ended_ && !awaiting_) window_.close();
}

// Loops because a write to a pipe may take only part of the line. On an error other than EINTR the
// rest of the answer is dropped.
void WindowDriver::answer(const std::string& text) {
    const std::string line = text + "\n";
    std::size_t done = 0;
    while (done < line.size()) {
        const auto wrote = ::write(out_, line.data() + done, line.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return;
        done += static_cast<std::size_t>(wrote);
    }
}

void WindowDriver::handle(const std::string& line) {
    const auto [command, args] = split_word(line);
    // "folder" alone asks for the folder shown; with an argument it falls through to pick_folder()
    // further down.
    if (command == "peers" || command == "chat" || command == "clipboard" || command == "modal" ||
        (command == "folder" && args.empty())) {
        answer("ok " + query(command));
    } else if (command == "select") {
        answer(select_peer(args));
    } else if (command == "text") {
        answer(type_text(args));
    } else if (command == "drop") {
        answer(drop(args));
    } else if (command == "row") {
        answer(select_row(args));
    } else if (command == "pause") {
        answer(trigger("actionPause"));
    } else if (command == "resume") {
        answer(trigger("actionResume"));
    } else if (command == "close-modal") {
        answer(close_modal());
    } else if (command == "settings") {
        answer(open_settings());
    } else if (command == "name") {
        answer(set_name(args));
    } else if (command == "folder") {
        answer(pick_folder(args));
    } else if (command == "await") {
        // Writes no answer here: check_await() sends it, at once or later.
        start_await(args);
    } else if (command == "quit") {
        // Answered before closing, since closing the window may end the program.
        answer("ok");
        window_.close();
    } else {
        answer("error unknown command " + command);
    }
}

// Shared by direct queries and awaits. A name that is none of the first four is answered as
// "modal".
std::string WindowDriver::query(const std::string& name) const {
    if (name == "peers") return peers();
    if (name == "chat") return chat();
    if (name == "clipboard") return clipboard();
    if (name == "folder") return folder();
    return modal();
}

// Gives "<ip>=<name>" for each row, joined by "; ", and an empty string when there are no peers.
std::string WindowDriver::peers() const {
    std::string out;
    for (const auto& peer : window_.peers_model()->rows()) {
        if (!out.empty()) out += "; ";
        out += peer.ip() + "=" + peer.name();
    }
    return out;
}

// Describes each row by what its renderer widgets show, not by the message's data; the message
// only decides which renderer to read. Rows are joined by " | ". A file row reads like "file up
// big.bin paused 10/50 " followed by its label, a text row like "text down hello".
std::string WindowDriver::chat() const {
    const auto* view = window_.findChild<QListView*>("chat");
    const auto* delegate = dynamic_cast<const ui::MessageDelegate*>(view->itemDelegate());
    // Without a model there are no rows to show, and an await simply asks again.
    if (view->model() == nullptr || delegate == nullptr) return {};
    std::string out;
    for (int row = 0; row < view->model()->rowCount(); ++row) {
        const QModelIndex index = view->model()->index(row, 0);
        // Measuring a row fills the renderer the row is painted with.
        delegate->sizeHint(QStyleOptionViewItem(), index);
        const auto message = ui::variant_value<voc::Message>(index.data(Qt::UserRole));
        if (!out.empty()) out += " | ";
        if (message.has_file()) {
            const ui::FileMessage& r = delegate->file_renderer();
            const auto* bar = r.findChild<QProgressBar*>("progress");
            out += std::string("file ") + arrow(r.outgoing(), r.incoming()) + " " +
                   utf8(r.findChild<QLabel*>("name")->text()) + " " + file_state(r) + " " +
                   std::to_string(bar->value()) + "/" + std::to_string(bar->maximum()) + " " +
                   utf8(r.findChild<QLabel*>("label")->text());
        } else {
            const ui::TextMessage& r = delegate->text_renderer();
            out += std::string("text ") + arrow(r.outgoing(), r.incoming()) + " " +
                   utf8(r.text()->text());
        }
    }
    return out;
}

std::string WindowDriver::clipboard() const {
    return utf8(QGuiApplication::clipboard()->text(QClipboard::Clipboard));
}

// Gives the class name and then the box's text or the content of the first line edit, as in
// "QDialog gamma". The word "none" lets an await wait for a dialog to close.
std::string WindowDriver::modal() const {
    QWidget* widget = QApplication::activeModalWidget();
    if (widget == nullptr) return "none";
    std::string text;
    if (auto* box = qobject_cast<QMessageBox*>(widget)) {
        text = " " + utf8(box->text());
    } else if (auto* line = widget->findChild<QLineEdit*>()) {
        text = " " + utf8(line->text());
    }
    return widget->metaObject()->className() + text;
}

// Empty both when the dialog is not open and when its button has no text yet.
std::string WindowDriver::folder() const {
    const auto* button = folder_button();
    return button != nullptr ? utf8(button->text()) : "";
}

// The row found in peers_model() is used as a row of the view's model, so the two must keep the
// same order.
std::string WindowDriver::select_peer(const std::string& ip) {
    auto* view = window_.findChild<QListView*>("peers");
    const auto& rows = window_.peers_model()->rows();
    for (std::size_t row = 0; row < rows.size(); ++row) {
        if (rows[row].ip() != ip) continue;
        const QModelIndex index = view->model()->index(static_cast<int>(row), 0);
        // Selection and current index are separate states in Qt; a user's click sets both, so both
        // are set here.
        view->selectionModel()->select(index, QItemSelectionModel::ClearAndSelect);
        view->setCurrentIndex(index);
        return "ok";
    }
    return "error no peer " + ip;
}

std::string WindowDriver::type_text(const std::string& text) {
    auto* line = window_.findChild<QLineEdit*>("lineEdit");
    // setText() works on a disabled line too, so what a user could not do has to be refused
    // explicitly.
    if (!line->isEnabled()) return "error the text line is disabled";
    line->setText(QString::fromStdString(text));
    auto* send = window_.findChild<QToolButton*>("buttonSend");
    // Tested once the text is in, as a user would find the button. click() does not check for a
    // hidden button itself.
    if (send->isHidden()) return "error the Send button is hidden";
    send->click();
    return "ok";
}

// Sends the two events of a drag in their order. sendEvent() returns after the event is handled,
// so the mime data on the stack outlives both.
std::string WindowDriver::drop(const std::string& path) {
    QMimeData mime;
    mime.setUrls({QUrl::fromLocalFile(QString::fromStdString(path))});
    QDragEnterEvent enter(QPoint(1, 1), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    // Starts out refused, so that isAccepted() afterwards shows the window's own decision.
    enter.setAccepted(false);
    QApplication::sendEvent(&window_, &enter);
    if (!enter.isAccepted()) return "error the window refused the drag";
    QDropEvent drop(QPointF(1, 1), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&window_, &drop);
    return "ok";
}

// Valid rows run from 0 to rowCount() - 1, counted as in the "chat" answer.
std::string WindowDriver::select_row(const std::string& row) {
    auto* view = window_.findChild<QListView*>("chat");
    const int n = std::atoi(row.c_str());
    if (view->model() == nullptr || n < 0 || n >= view->model()->rowCount()) {
        return "error no chat row " + row;
    }
    const QModelIndex index = view->model()->index(n, 0);
    view->selectionModel()->select(index, QItemSelectionModel::ClearAndSelect);
    view->setCurrentIndex(index);
    return "ok";
}

std::string WindowDriver::trigger(const char* action) {
    auto* found = window_.findChild<QAction*>(action);
    // trigger() does nothing on a disabled action, and the answer would still be "ok".
    if (!found->isEnabled()) return "error disabled";
    found->trigger();
    return "ok";
}

std::string WindowDriver::close_modal() {
    QWidget* widget = QApplication::activeModalWidget();
    if (widget == nullptr) return "error no modal widget";
    if (auto* dialog = qobject_cast<QDialog*>(widget)) {
        // Ends the dialog with the Rejected result, as Escape does.
        dialog->reject();
    } else {
        widget->close();
    }
    return "ok";
}

std::string WindowDriver::set_name(const std::string& name) {
    auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    if (dialog == nullptr) return "error no dialog";
    auto* line = dialog->findChild<QLineEdit*>();
    auto* buttons = dialog->findChild<QDialogButtonBox*>();
    // A plain message box is a QDialog as well but has no line edit, so it is refused here.
    if (line == nullptr || buttons == nullptr) return "error not the settings dialog";
    line->setText(QString::fromStdString(name));
    // OK blocks on SetName inside the dialog's own event loop: click it from the event loop, so
    // that the answer leaves first.
    QTimer::singleShot(0, buttons->button(QDialogButtonBox::Ok), &QAbstractButton::click);
    return "ok";
}

std::string WindowDriver::open_settings() {
    // The dialog runs its own event loop: opened from the event loop, after this answer.
    QTimer::singleShot(0, window_.findChild<QAction*>("actionSettings"), &QAction::trigger);
    return "ok";
}

// Puts the path straight on the button, without opening the folder dialog. It is refused while the
// button has no text.
std::string WindowDriver::pick_folder(const std::string& path) {
    auto* button = folder_button();
    if (button == nullptr) return "error no settings dialog";
    if (button->text().isEmpty()) return "error the folder is not known yet";
    button->setText(QString::fromStdString(path));
    return "ok";
}

// Takes "<ms> <query> <needle>", where the needle is all the rest and may hold spaces: "5000 chat
// text up hello" looks for "text up hello" in chat() for up to 5000 ms.
void WindowDriver::start_await(const std::string& args) {
    const auto [limit, rest] = split_word(args);
    const auto [query_name, needle] = split_word(rest);
    await_limit_ = std::atoll(limit.c_str());
    await_query_ = query_name;
    await_needle_ = needle;
    // Set before the first check, which clears it when the needle is already there; the timer then
    // never starts.
    awaiting_ = true;
    await_clock_.start();
    check_await();
    if (awaiting_) await_timer_->start();
}

// The needle may be anywhere in the query's answer. The query runs before the limit is tested, so
// even the last look can still succeed, and a timeout reports what was shown then.
void WindowDriver::check_await() {
    const std::string shown = query(await_query_);
    const bool found = shown.find(await_needle_) != std::string::npos;
    if (!found && await_clock_.elapsed() < await_limit_) return;
    await_timer_->stop();
    // Cleared before the posted read_input() runs, or that call would handle nothing. If the input
    // ended during the await, the notifier is off and that call is also what closes the window.
    awaiting_ = false;
    answer(found ? "ok " + shown : "error timeout " + shown);
    // Commands that came in meanwhile.
    QTimer::singleShot(0, this, [this] { read_input(); });
}

}  // namespace tavirin::two_devices
