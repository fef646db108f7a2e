#include "ui/stop_signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace tavirin::ui {
namespace {

constexpr int stop_signals[] = {SIGTERM, SIGHUP, SIGINT};

// Written before the handlers are installed, read only by them.
int pipe_in = -1;
std::atomic<bool> stopping{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler reads it");

extern "C" void on_stop_signal(int number) {
    const int saved = errno;
    if (stopping.exchange(true)) {
        // A session's end sends SIGHUP right after SIGTERM and a process manager may send
        // SIGTERM again: the stop goes on to its final save, and a manager that will not wait
        // for it sends SIGKILL. A second Ctrl+C is a person at the terminal who will not wait.
        if (number == SIGINT) {
            // The signal stays blocked until this handler returns, and then takes its default
            // action.
            struct sigaction fallback {};
            fallback.sa_handler = SIG_DFL;
            ::sigaction(number, &fallback, nullptr);
            ::raise(number);
        }
        errno = saved;
        return;
    }
    const char byte = static_cast<char>(number);
    // A full pipe already holds a stop.
    [[maybe_unused]] const auto wrote = ::write(pipe_in, &byte, 1);
    errno = saved;
}

void quit(int out) {
    char numbers[16];
    const auto got = ::read(out, numbers, sizeof numbers);
    if (got <= 0) return;
    const int number = numbers[0];
    spdlog::info("ending on signal {} (SIG{})", number, ::sigabbrev_np(number));
    // quit() closes the windows as the user would, each saving what it keeps, and ends the loop;
    // it does nothing before the main loop runs (the box telling that the back end could not
    // start) and gives way to a window that will not close. exit() then ends every loop there is.
    QCoreApplication::quit();
    QCoreApplication::exit(0);
}

}  // namespace

void quit_on_stop_signals() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
        spdlog::error("no pipe for the stop signals, {}", std::strerror(errno));
        return;
    }
    pipe_in = ends[1];
    const int out = ends[0];
    auto* notifier = new QSocketNotifier(out, QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [out] { quit(out); });
    struct sigaction action {};
    action.sa_handler = &on_stop_signal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (const int number : stop_signals) {
        // A signal ignored from the start stays ignored (nohup, a job started in the background).
        struct sigaction before {};
        ::sigaction(number, nullptr, &before);
        if (before.sa_handler != SIG_IGN) ::sigaction(number, &action, nullptr);
    }
}

}  // namespace tavirin::ui
