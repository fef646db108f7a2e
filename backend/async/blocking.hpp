#pragma once
// spawn_blocking: runs a function on the runtime's pool for blocking work (file system calls)
// while the calling task waits without holding a worker thread. A job that throws, or that the
// runtime drops before it ran (shutdown), yields Errc::background_task_failed. A cancelled wait
// leaves the job running; its result is dropped.

#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <cassert>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "async/error.hpp"
#include "async/runtime.hpp"
#include "async/value.hpp"
#include "async/wait_list.hpp"

namespace tavirin::async {

namespace detail {
template <class R>
struct BlockingState {
    std::mutex mutex;
    bool done = false;
    std::optional<Value<R>> value;
    std::error_code error;
    WaitList waiters;

    void finish(std::optional<Value<R>> v, std::error_code ec) {
        Woken woken;
        std::lock_guard lock(mutex);
        if (done) return;
        done = true;
        value = std::move(v);
        error = ec;
        woken = waiters.take_all();
    }
};

template <class R, class F>
class BlockingJob {
public:
    BlockingJob(std::shared_ptr<BlockingState<R>> state, F fn)
        : state_(std::move(state)), fn_(std::move(fn)) {}
    BlockingJob(BlockingJob&&) noexcept = default;
    ~BlockingJob() {
        if (state_) state_->finish(std::nullopt, make_error_code(Errc::background_task_failed));
    }

    void operator()() {
        auto state = std::move(state_);
        try {
            if constexpr (std::is_void_v<R>) {
                fn_();
                state->finish(std::monostate{}, {});
            } else {
                state->finish(fn_(), {});
            }
        } catch (...) {
            state->finish(std::nullopt, make_error_code(Errc::background_task_failed));
        }
    }

private:
    std::shared_ptr<BlockingState<R>> state_;
    F fn_;
};
}  // namespace detail

template <class F, class R = std::invoke_result_t<F&>>
asio::awaitable<IoResult<R>> spawn_blocking(Handle runtime, F fn) {
    assert(runtime);
    auto state = std::make_shared<detail::BlockingState<R>>();
    asio::post(runtime.blocking_executor(), detail::BlockingJob<R, F>(state, std::move(fn)));
    for (;;) {
        {
            std::lock_guard lock(state->mutex);
            if (state->done) {
                if (state->error) co_return state->error;
                if constexpr (std::is_void_v<R>) {
                    co_return IoResult<void>();
                } else {
                    co_return std::move(*state->value);
                }
            }
        }
        co_await detail::park(state->mutex, state->waiters, state, [&] { return !state->done; });
    }
}

// On the runtime of the calling thread.
template <class F, class R = std::invoke_result_t<F&>>
asio::awaitable<IoResult<R>> spawn_blocking(F fn) {
    return spawn_blocking(Handle::current(), std::move(fn));
}

}  // namespace tavirin::async
