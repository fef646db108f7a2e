#pragma once
// spawn and the task handle.
//
// - Dropping a Task detaches it: the task runs on.
// - abort() cancels the task at its next suspension point; the body unwinds, so the RAII guards
//   of its frame run. A task aborted before its first step never runs its body: guards armed in
//   the body stay silent, only the body's parameters are released.
// - join() waits for the end and yields the value, or task_cancelled / background_task_failed
//   (the body threw something other than its own cancellation).

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <memory>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>

#include "async/error.hpp"
#include "async/runtime.hpp"
#include "async/task_core.hpp"
#include "async/wait_list.hpp"

namespace tavirin::async {

namespace detail {

template <class T>
class TaskState final : public TaskCore {
public:
    using TaskCore::TaskCore;
    std::optional<T> value_;
};

template <>
class TaskState<void> final : public TaskCore {
public:
    using TaskCore::TaskCore;
};

// A parameter of the task's frame: ends the task as cancelled when the frame is destroyed
// without having finished (the runtime dropped it).
template <class T>
class TaskEndGuard {
public:
    explicit TaskEndGuard(std::shared_ptr<TaskState<T>> state) : state_(std::move(state)) {}
    TaskEndGuard(TaskEndGuard&&) noexcept = default;
    ~TaskEndGuard() {
        if (state_ && !state_->finished()) state_->finish(make_error_code(Errc::task_cancelled));
    }
    TaskState<T>& state() { return *state_; }

private:
    std::shared_ptr<TaskState<T>> state_;
};

template <class T>
asio::awaitable<void> run_task(TaskEndGuard<T> guard, asio::awaitable<T> body) {
    TaskState<T>& state = guard.state();
    std::error_code error;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(body);
        } else {
            T value = co_await std::move(body);
            std::lock_guard lock(state.mutex_);
            state.value_.emplace(std::move(value));
        }
    } catch (...) {
        error = (is_cancellation(std::current_exception()) && state.abort_requested())
                    ? make_error_code(Errc::task_cancelled)
                    : make_error_code(Errc::background_task_failed);
    }
    state.finish(error);
}

// The handler that starts a task on its strand. Destroyed without having run (the runtime gave
// up waiting at shutdown and dropped its queue), it still ends the task as cancelled, so that
// nobody waits for it forever.
template <class T>
class StartTask {
public:
    StartTask(std::shared_ptr<TaskState<T>> state, asio::awaitable<T> body)
        : state_(std::move(state)), body_(std::move(body)) {}
    StartTask(StartTask&&) noexcept = default;
    StartTask& operator=(StartTask&&) = delete;
    ~StartTask() {
        if (state_) drop(*state_);
    }

    void operator()() {
        auto state = std::move(state_);
        if (!state->begin()) {
            drop(*state);
            return;
        }
        asio::co_spawn(state->strand(), run_task<T>(TaskEndGuard<T>(state), std::move(body_)),
                       asio::bind_cancellation_slot(state->slot(), asio::detached));
    }

private:
    // Releases the body's parameters before anyone can see the task finished.
    void drop(TaskState<T>& state) {
        { auto dropped = std::move(body_); }
        state.finish(make_error_code(Errc::task_cancelled));
    }

    std::shared_ptr<TaskState<T>> state_;  // empty once run or moved from
    asio::awaitable<T> body_;
};

}  // namespace detail

// Copyable; aborting a finished task does nothing.
class AbortHandle {
public:
    AbortHandle() = default;
    explicit AbortHandle(std::shared_ptr<detail::TaskCore> core) : core_(std::move(core)) {}

    void abort() const {
        if (core_) core_->abort();
    }
    bool is_finished() const { return !core_ || core_->finished(); }

private:
    std::shared_ptr<detail::TaskCore> core_;
};

template <class T>
class [[nodiscard]] Task {
public:
    Task() = default;
    explicit Task(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}
    Task(Task&&) noexcept = default;
    Task& operator=(Task&&) noexcept = default;

    void abort() const {
        if (state_) state_->abort();
    }
    AbortHandle abort_handle() const { return AbortHandle(state_); }
    bool is_finished() const { return !state_ || state_->finished(); }
    void detach() { state_.reset(); }
    explicit operator bool() const { return state_ != nullptr; }

    // Waits for the end. Cancel-safe: an abandoned join leaves the result for a later one.
    asio::awaitable<IoResult<T>> join() { return join_state(state_); }

    // Blocks the calling thread, which must not be one of the runtime's own.
    IoResult<T> wait() {
        state_->wait_blocking();
        std::lock_guard lock(state_->mutex_);
        return take(*state_);
    }

private:
    static asio::awaitable<IoResult<T>> join_state(std::shared_ptr<detail::TaskState<T>> state) {
        for (;;) {
            {
                std::lock_guard lock(state->mutex_);
                if (state->finished_unlocked()) co_return take(*state);
            }
            co_await detail::park(state->mutex_, state->joiners_, state,
                                  [&] { return !state->finished_unlocked(); });
        }
    }

    static IoResult<T> take(detail::TaskState<T>& state) {
        if (state.error_) return state.error_;
        if constexpr (std::is_void_v<T>) {
            return {};
        } else {
            if (!state.value_) return make_error_code(Errc::task_cancelled);  // taken before
            IoResult<T> result(std::move(*state.value_));
            state.value_.reset();
            return result;
        }
    }

    std::shared_ptr<detail::TaskState<T>> state_;
};

// Starts `body` as a task of the runtime. A runtime that is shutting down refuses it: the task
// is then finished (cancelled) and its body never runs.
template <class T>
Task<T> spawn(const Handle& runtime, asio::awaitable<T> body) {
    auto state = std::make_shared<detail::TaskState<T>>(runtime.core());
    std::optional<detail::Strand> strand = state->enroll();
    if (!strand) return Task<T>(std::move(state));
    // Posted, never run inline: the caller keeps running, and an abort() that follows at once
    // finds the body not yet started.
    asio::post(*strand, detail::StartTask<T>(state, std::move(body)));
    return Task<T>(std::move(state));
}

// On the runtime of the calling thread (a worker or blocking thread of a runtime).
template <class T>
Task<T> spawn(asio::awaitable<T> body) {
    return spawn(Handle::current(), std::move(body));
}

// Runs `body` as a task and blocks the calling (non-runtime) thread until it has ended.
template <class T>
IoResult<T> block_on(const Handle& runtime, asio::awaitable<T> body) {
    return spawn(runtime, std::move(body)).wait();
}

}  // namespace tavirin::async
