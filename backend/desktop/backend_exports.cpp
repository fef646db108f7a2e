/*
 * Runs the back end on a thread of the calling process, behind three C functions. Whichever is
 * called first starts that thread through backend_global, and backend_terminate signals it to stop
 * and joins it. The thread shares a StartOutcome with the callers, which backend_start_failure
 * waits on. An exception in an exported function ends the process rather than reaching the C
 * caller.
 */
#include "desktop/backend_exports.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

#include "desktop/desktop_main.hpp"
#include "service/cli/backend_server.hpp"

namespace tavirin::desktop {
namespace {

// One per process, made on the first exported call and never freed.
struct BackendGlobal {
    std::mutex mutex;
    std::optional<ShutdownSender> shutdown;
    std::optional<std::thread> thread;
    // Outlives the thread: the start stays decided for the rest of the process.
    std::shared_ptr<StartOutcome> outcome = std::make_shared<StartOutcome>();
};

BackendGlobal* init_backend_global() {
    auto* global = new BackendGlobal();
    ShutdownSender sender(1);
    ShutdownReceiver subscription = sender.subscribe();
    // The receiver is made before the thread, so a terminate right after the start has one to send
    // to. The thread gets its own copy of the sender, which leaves this one free to be moved
    // below.
    global->thread.emplace(backend_thread_main, sender, std::move(subscription), global->outcome);
    global->shutdown.emplace(std::move(sender));
    return global;
}

BackendGlobal& backend_global() {
    // The static's initialisation runs once even when first calls race.
    static BackendGlobal* global = init_backend_global();
    return *global;
}

[[noreturn]] void fail(const char* function) {
    std::fprintf(stderr, "%s failed\n", function);
    std::abort();
}

}  // namespace
}  // namespace tavirin::desktop

extern "C" std::uint16_t backend_get_port(void) {
    try {
        auto& global = tavirin::desktop::backend_global();
        std::lock_guard lock(global.mutex);
        // Returned without waiting for the start, so nothing may be listening there yet.
        return tavirin::service::cli::control_port;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "backend_get_port: %s\n", e.what());
        tavirin::desktop::fail("backend_get_port");
    } catch (...) {
        tavirin::desktop::fail("backend_get_port");
    }
}

extern "C" const char* backend_start_failure(void) {
    try {
        auto& global = tavirin::desktop::backend_global();
        // Not under the mutex: a terminate meanwhile must not wait for the start.
        const auto& failure = global.outcome->wait();
        return failure ? failure->c_str() : nullptr;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "backend_start_failure: %s\n", e.what());
        tavirin::desktop::fail("backend_start_failure");
    } catch (...) {
        tavirin::desktop::fail("backend_start_failure");
    }
}

extern "C" void backend_terminate(void) {
    try {
        auto& global = tavirin::desktop::backend_global();
        std::lock_guard lock(global.mutex);
        // The exchange empties the optional, so a second call finds neither sender nor thread and
        // does nothing.
        if (auto sender = std::exchange(global.shutdown, std::nullopt)) {
            (void)sender->send(std::monostate{});  // no receiver left: the back end ended already
        }
        // Joined under the mutex: a concurrent terminate or backend_get_port waits until the
        // thread has ended.
        if (auto thread = std::exchange(global.thread, std::nullopt)) thread->join();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "backend_terminate: %s\n", e.what());
        tavirin::desktop::fail("backend_terminate");
    } catch (...) {
        tavirin::desktop::fail("backend_terminate");
    }
}
