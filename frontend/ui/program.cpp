#include "ui/program.hpp"

#include <spdlog/spdlog.h>

#include <QApplication>
#include <QIcon>
#include <memory>

#include "desktop/clipboard.hpp"
#include "rpc/clipboard.hpp"
#include "ui/backend_bridge.hpp"
#include "ui/backend_start.hpp"
#include "ui/freed_memory.hpp"
#include "ui/main_window.hpp"
#include "ui/stop_at_exit.hpp"
#include "ui/stop_signals.hpp"

namespace tavirin::ui {

int run_program(int argc, char** argv, const WindowShown& shown) {
    // Before any thread allocates: the chat's texts and the back end's states of them come and
    // go by megabytes.
    map_large_blocks_apart();
    spdlog::set_level(spdlog::level::trace);
    QApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Tavirin"));
    QGuiApplication::setWindowIcon(QIcon(QStringLiteral(":/icon.png")));
    QCoreApplication::setOrganizationName(QStringLiteral("Orvelt"));
    // Before the back end starts: a signal that ends the program stops it and saves, as closing
    // the window does.
    quit_on_stop_signals();
    // Received texts reach the clipboard through the GUI thread; registered before the back end
    // can start.
    backend_set_copy_to_clipboard(&copy_to_clipboard);
    // The first call starts the back end. One that could not start leaves no window to show: the
    // user hears why, and the program ends without success.
    if (!backend_started(&backend_start_failure)) {
        backend_terminate();
        return 1;
    }
    // Qt ends the process with exit() when the display goes.
    stop_at_exit(&backend_terminate);

    auto window = std::make_unique<MainWindow>(&backend_get_port, &backend_terminate);
    window->show();
    if (shown) shown(*window);
    const int code = QApplication::exec();
    window.reset();
    return code;
}

}  // namespace tavirin::ui
