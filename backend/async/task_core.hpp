#pragma once
// The shared state behind a task handle, and the runtime's registry of live tasks.

#include <asio/cancellation_signal.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

#include "async/wait_list.hpp"

namespace tavirin::async::detail {

class RuntimeCore;
using Strand = asio::strand<asio::io_context::executor_type>;

class TaskCore : public std::enable_shared_from_this<TaskCore> {
public:
    explicit TaskCore(RuntimeCore* runtime);
    virtual ~TaskCore() = default;

    // Any thread. Before the first step the body will never run; after it, the body is cancelled
    // at its current or next suspension point.
    void abort();
    bool finished() const;
    // Blocks the calling thread (never a worker) until the task has finished.
    void wait_blocking();

    RuntimeCore* runtime() const { return runtime_; }
    const Strand& strand() const { return *strand_; }

    // Right after construction: joins the runtime's registry and gets a strand, of which it
    // gives a copy for posting the start. Nothing when the runtime is shutting down; the task
    // is then already finished as cancelled.
    std::optional<Strand> enroll();
    // On the strand: true when the body may start; false when it was aborted first (the caller
    // then drops the body and finishes the task).
    bool begin();
    bool finished_unlocked() const { return finished_; }
    // Records the end; `error` empty for a value already stored by the subclass.
    void finish(std::error_code error);
    bool abort_requested() const;

    std::mutex mutex_;
    WaitList joiners_;
    std::error_code error_;

private:
    friend class RuntimeCore;
    void emit_abort();

    RuntimeCore* runtime_;
    std::optional<Strand> strand_;  // released at the end: a strand must not outlive its context
    asio::cancellation_signal signal_;
    std::condition_variable finished_cv_;
    bool abort_requested_ = false;
    bool started_ = false;
    bool finished_ = false;
    bool registered_ = false;
    std::list<std::shared_ptr<TaskCore>>::iterator registry_pos_;

public:
    asio::cancellation_slot slot() { return signal_.slot(); }
};

}  // namespace tavirin::async::detail
