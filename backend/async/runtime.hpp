#pragma once
// The back end's asynchronous runtime: one io_context run by N worker threads, plus a separate
// pool of threads for blocking file work. Every spawned task runs on its own strand of the
// io_context, so a task's steps never overlap, while different tasks run in parallel.

#include <asio/any_io_executor.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <memory>

namespace tavirin::async {

namespace detail {
class RuntimeCore;
}

// Two workers and two blocking threads by default: a transfer's chunk goes from its task to a
// file job and back, and every hop that wakes an idle thread on another core (with the 1 MiB
// chunk following it) cost more than the work itself. Measured with bench/transfer_bench: the
// fewest CPU seconds and context switches per byte of this layout, and a trivial call still
// answered in well under a millisecond (median) during four transfers.
struct RuntimeOptions {
    std::size_t workers = 2;           // 0: one per hardware thread
    std::size_t blocking_threads = 2;  // threads for spawn_blocking
    // How long shutdown waits for aborted tasks to unwind before it stops the workers anyway.
    std::chrono::milliseconds shutdown_grace{5000};
};

// A cheap, copyable reference to a runtime; valid while the Runtime object lives.
class Handle {
public:
    Handle() = default;
    explicit Handle(detail::RuntimeCore* core) : core_(core) {}

    // The runtime whose worker or blocking thread calls this; empty on any other thread.
    static Handle current();
    // The runtime whose workers run `executor` (its io_context's executor or a strand of it);
    // empty for any other executor. For code handed an executor on a thread of its own, such
    // as gRPC's.
    static Handle of(const asio::any_io_executor& executor);

    explicit operator bool() const { return core_ != nullptr; }
    asio::io_context& context() const;
    asio::any_io_executor executor() const;
    // The pool of threads for blocking work.
    asio::any_io_executor blocking_executor() const;
    detail::RuntimeCore* core() const { return core_; }

    friend bool operator==(const Handle&, const Handle&) = default;

private:
    detail::RuntimeCore* core_ = nullptr;
};

class Runtime {
public:
    explicit Runtime(RuntimeOptions options = {});
    // nullptr when the threads cannot be started.
    static std::unique_ptr<Runtime> build(RuntimeOptions options = {});
    ~Runtime();

    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    Handle handle() const;

    // Aborts every task that is left (new spawns are refused from here on), lets their guards
    // run, stops and joins the workers, then drops the blocking jobs that have not started and
    // joins the blocking threads. A task that has not ended within the grace is finished as
    // cancelled; what its frame still holds is released with the runtime. Idempotent; must not
    // be called from the runtime's own threads.
    void shutdown();

private:
    std::unique_ptr<detail::RuntimeCore> core_;
};

}  // namespace tavirin::async
