// backend_host: one whole back end as a program of its own, started exactly as the desktop
// program starts it (through the exported functions), for tests that run a device per network
// namespace. The log goes to standard output, every text handed to the clipboard is printed
// as "clipboard: <text>", and SIGTERM or SIGINT ends it through backend_terminate with status 0.
// A back end that cannot start (its control port is taken, another instance holds its data
// folder, the data folder is not its user's) ends it at once with status 1.
// Folders come from HOME and the XDG variables.
//
// A scenario name as the only argument runs one of the exported functions' edge cases instead
// of serving:
//   terminate-at-once     backend_get_port, then backend_terminate at once
//   terminate-twice       backend_terminate twice after a signal
//   port-after-terminate  backend_get_port again after backend_terminate
//   stop-at-exit          backend_terminate registered with atexit once the back end runs, as
//                         the window registers it, and the stop signal answered with exit(), as
//                         the window's toolkit ends the process when its display goes
// and "say <address> <text>" starts no back end: it greets the back end at that address as a
// peer of the gRPC peer service and sends it one text (see peer_say.hpp).
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

#include "desktop/backend_exports.hpp"
#include "desktop/clipboard.hpp"
#include "netns/peer_say.hpp"

namespace {

std::mutex output_mutex;

void say(std::string_view text) {
    std::lock_guard lock(output_mutex);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

int print_clipboard(const char* text, size_t length, char*, size_t) {
    std::string line = "clipboard: ";
    line.append(text, length);
    say(line);
    return 0;
}

// Blocks the stop signals in every thread (the back end's threads inherit the mask) and waits
// for one of them here.
sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

void wait_for_stop(const sigset_t& set) {
    int received = 0;
    sigwait(&set, &received);
    say(received == SIGTERM ? "backend_host: SIGTERM" : "backend_host: SIGINT");
}

extern "C" void terminate_at_exit() {
    backend_terminate();
    say("backend_host: terminated at exit");
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc == 4 && std::string_view(argv[1]) == "say")
        return tavirin::netns::peer_say(argv[2], argv[3]);
    const sigset_t set = stop_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    backend_set_copy_to_clipboard(print_clipboard);
    const std::string_view scenario = argc > 1 ? argv[1] : "serve";

    const auto port = backend_get_port();
    say("backend_host: port " + std::to_string(port));
    if (scenario != "terminate-at-once") {
        if (const char* failure = backend_start_failure()) {
            say(std::string("backend_host: the back end did not start, ") + failure);
            backend_terminate();
            return 1;
        }
    }
    if (scenario == "terminate-at-once") {
        backend_terminate();
    } else if (scenario == "terminate-twice") {
        wait_for_stop(set);
        backend_terminate();
        backend_terminate();
    } else if (scenario == "port-after-terminate") {
        wait_for_stop(set);
        backend_terminate();
        say("backend_host: port again " + std::to_string(backend_get_port()));
    } else if (scenario == "stop-at-exit") {
        std::atexit(&terminate_at_exit);
        wait_for_stop(set);
        std::exit(0);
    } else if (scenario == "serve") {
        wait_for_stop(set);
        backend_terminate();
    } else {
        std::fprintf(stderr, "unknown scenario %s\n", argv[1]);
        return 2;
    }
    say("backend_host: terminated");
    return 0;
}
