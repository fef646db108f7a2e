#pragma once
// Drives the window of a running program from a line-based command channel, as a user would:
// it selects rows, types, clicks buttons and actions, drops files and closes boxes, and it reads
// back what the window shows (the peer rows, the chat rows as the delegate draws them, the
// clipboard, an open dialog). One command per line in, one answer per line out, in order:
// "ok ..." or "error ...".
//
//   peers                 ok <ip>=<name>; ...              the peer rows, top to bottom
//   select <ip>           ok                               selects that peer row
//   text <text>           ok                               types the text and clicks Send
//   drop <path>           ok                               drops the file on the window
//   chat                  ok <row> | <row> ...             file rows "file <up|down> <name>
//                                                          <complete|paused|progressing>
//                                                          <value>/<maximum> <label>", text rows
//                                                          "text <up|down> <text>"
//   row <n>               ok                               selects chat row n
//   pause, resume         ok | error disabled              triggers the toolbar action
//   clipboard             ok <text>
//   modal                 ok <class> <text> | ok none      the open modal box (its text) or
//                                                          dialog (its first text field)
//   close-modal           ok                               closes it as Escape would
//   settings              ok                               opens the settings dialog
//   name <name>           ok                               types the name into the open
//                                                          settings dialog and presses OK
//   folder                ok <path>                        the downloads folder the open
//                                                          settings dialog shows (empty until
//                                                          the back end has told it)
//   folder <path>         ok                               picks that folder there, as its
//                                                          folder dialog would
//   await <ms> <query> <needle>                            answers `query` (peers, chat,
//                                                          clipboard, modal or folder) as soon as
//                                                          its answer contains `needle`; "error
//                                                          timeout <last answer>" after ms
//   quit                  ok                               closes the window
// The end of the input closes the window once every command before it has its answer.

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <string>

class QSocketNotifier;
class QTimer;

namespace tavirin::ui {
class MainWindow;
}

namespace tavirin::two_devices {

class WindowDriver : public QObject {
public:
    // Reads commands from `in` and writes answers to `out`; both descriptors stay open.
    WindowDriver(ui::MainWindow& window, int in, int out);

private:
    void read_input();
    void handle(const std::string& line);
    void answer(const std::string& text);
    // The answer of a query command, without "ok ".
    std::string query(const std::string& name) const;

    std::string peers() const;
    std::string chat() const;
    std::string clipboard() const;
    std::string modal() const;
    std::string folder() const;

    std::string select_peer(const std::string& ip);
    std::string type_text(const std::string& text);
    std::string drop(const std::string& path);
    std::string select_row(const std::string& row);
    std::string trigger(const char* action);
    std::string close_modal();
    std::string open_settings();
    std::string set_name(const std::string& name);
    std::string pick_folder(const std::string& path);
    void start_await(const std::string& args);
    void check_await();

    ui::MainWindow& window_;
    int in_;
    int out_;
    QSocketNotifier* notifier_;
    std::string pending_;
    bool input_ended_ = false;

    // The one await in progress: no further command is read until it has answered.
    QTimer* await_timer_;
    QElapsedTimer await_clock_;
    qint64 await_limit_ = 0;
    std::string await_query_;
    std::string await_needle_;
    bool awaiting_ = false;
};

}  // namespace tavirin::two_devices
