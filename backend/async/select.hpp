#pragma once
// select, join, with_timeout and sleep, for coroutines that run as tasks (on a task's strand).
//
// select() runs its operations side by side in a random start order; the first one to complete
// (with a value or an exception) wins, the others are cancelled, and select() returns once every
// one of them has finished: nothing outlives the call. A branch that is not yet launched when
// another one wins is never started. With the cancel-safe primitives of this folder a losing
// branch takes nothing (no version, value or item).
//
// join() starts its operations in argument order instead: none of them wins, so there is no
// fairness to keep, and a caller can put first the operation that hands work to another thread
// (a file job) ahead of one that completes on the spot (a socket write that the kernel takes at
// once), so that both really run side by side.

#include <array>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <random>
#include <system_error>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "async/value.hpp"
#include "async/wait_list.hpp"

namespace tavirin::async {

namespace detail {

std::size_t random_index(std::size_t n);

template <class Result, class... Ts>
struct BranchState {
    static constexpr std::size_t count = sizeof...(Ts);

    explicit BranchState(asio::awaitable<Ts>... ops) : ops(std::move(ops)...) {}

    std::tuple<asio::awaitable<Ts>...> ops;
    std::array<asio::cancellation_signal, count> signals;
    std::array<bool, count> live{};
    std::array<bool, count> done{};
    std::size_t running = 0;
    bool launching = false;
    bool stopping = false;  // a winner is known, or the caller was cancelled
    std::exception_ptr error;
    Result result{};
    std::shared_ptr<WaitNode> caller;

    void cancel_live(asio::cancellation_type type, std::size_t except) {
        for (std::size_t i = 0; i < count; ++i)
            if (i != except && live[i] && !done[i]) signals[i].emit(type);
    }

    void branch_done(std::size_t i) {
        done[i] = true;
        if (--running == 0 && !launching) resume_caller();
    }

    void resume_caller() {
        if (auto c = std::exchange(caller, nullptr)) c->complete({});
    }
};

template <class State>
struct ForwardCancel {
    std::shared_ptr<State> state;
    void operator()(asio::cancellation_type type) {
        if (type == asio::cancellation_type::none) return;
        state->stopping = true;
        state->cancel_live(type, State::count);
    }
};

// How run_branches picks the branch it starts first; the others follow in argument order.
enum class StartOrder { random_rotation, in_order };

// Launches the branches (from the first `order` picks, in rotation), then waits for all of
// them to finish.
template <class State, class Branch, std::size_t... Is>
asio::awaitable<void> run_branches(std::shared_ptr<State> state, Branch branch, StartOrder order,
                                   std::index_sequence<Is...>) {
    auto ex = co_await asio::this_coro::executor;
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(
        [&](auto handler) {
            auto slot = asio::get_associated_cancellation_slot(handler);
            state->caller = std::make_shared<HandlerNode<decltype(handler)>>(std::move(handler));
            if (slot.is_connected()) slot.template emplace<ForwardCancel<State>>(state);
            state->launching = true;
            const std::size_t first =
                order == StartOrder::random_rotation ? random_index(State::count) : 0;
            for (std::size_t k = 0; k < State::count; ++k) {
                std::size_t i = (first + k) % State::count;
                if (state->stopping) break;
                ((i == Is ? (void)(++state->running,
                                   asio::co_spawn(
                                       ex, branch(state, std::integral_constant<std::size_t, Is>{}),
                                       asio::bind_cancellation_slot(state->signals[Is].slot(),
                                                                    [state](std::exception_ptr) {
                                                                        state->branch_done(Is);
                                                                    })))
                          : (void)0),
                 ...);
            }
            state->launching = false;
            if (state->running == 0) state->resume_caller();
        },
        asio::use_awaitable);
}

// The operation's outcome as a storable Value (std::monostate for void).
template <class T>
asio::awaitable<Value<T>> as_value(asio::awaitable<T> op) {
    if constexpr (std::is_void_v<T>) {
        co_await std::move(op);
        co_return Value<T>{};
    } else {
        co_return co_await std::move(op);
    }
}

struct SelectBranch {
    template <class State, std::size_t I>
    asio::awaitable<void> operator()(std::shared_ptr<State> state,
                                     std::integral_constant<std::size_t, I>) const {
        if (state->stopping) co_return;
        state->live[I] = true;
        try {
            auto value = co_await as_value(std::move(std::get<I>(state->ops)));
            if (!state->stopping) state->result.emplace(std::in_place_index<I>, std::move(value));
        } catch (...) {
            if (state->stopping) co_return;
            state->error = std::current_exception();
        }
        state->stopping = true;
        state->cancel_live(asio::cancellation_type::terminal, I);
    }
};

struct JoinBranch {
    template <class State, std::size_t I>
    asio::awaitable<void> operator()(std::shared_ptr<State> state,
                                     std::integral_constant<std::size_t, I>) const {
        if (state->stopping) co_return;
        state->live[I] = true;
        try {
            std::get<I>(state->result)
                .emplace(co_await as_value(std::move(std::get<I>(state->ops))));
        } catch (...) {
            if (!state->error) state->error = std::current_exception();
        }
    }
};

}  // namespace detail

// The first of the operations to complete; index() tells which. The winner's exception is
// rethrown; a loser's outcome is dropped.
template <class... Ts>
asio::awaitable<std::variant<Value<Ts>...>> select(asio::awaitable<Ts>... ops) {
    using State = detail::BranchState<std::optional<std::variant<Value<Ts>...>>, Ts...>;
    auto state = std::make_shared<State>(std::move(ops)...);
    co_await detail::run_branches(state, detail::SelectBranch{},
                                  detail::StartOrder::random_rotation,
                                  std::index_sequence_for<Ts...>{});
    if (state->error) std::rethrow_exception(state->error);
    // No winner: the caller was cancelled and every branch gave up.
    if (!state->result) throw std::system_error(asio::error::operation_aborted);
    co_return std::move(*state->result);
}

// Runs the operations side by side, started in argument order, and waits for all of them. The
// first exception is rethrown once all have finished; an exception does not cancel the others.
template <class... Ts>
asio::awaitable<std::tuple<Value<Ts>...>> join(asio::awaitable<Ts>... ops) {
    using State = detail::BranchState<std::tuple<std::optional<Value<Ts>>...>, Ts...>;
    auto state = std::make_shared<State>(std::move(ops)...);
    co_await detail::run_branches(state, detail::JoinBranch{}, detail::StartOrder::in_order,
                                  std::index_sequence_for<Ts...>{});
    if (state->error) std::rethrow_exception(state->error);
    if (!std::apply([](auto&... v) { return (v.has_value() && ...); }, state->result))
        throw std::system_error(asio::error::operation_aborted);
    co_return std::apply([](auto&... v) { return std::tuple<Value<Ts>...>(std::move(*v)...); },
                         state->result);
}

// Waits on a timer of the calling coroutine's executor.
asio::awaitable<void> sleep(std::chrono::steady_clock::duration duration);

// The operation's value, or nothing when `limit` passed first (the operation is then cancelled).
template <class T>
asio::awaitable<std::optional<Value<T>>> with_timeout(std::chrono::steady_clock::duration limit,
                                                      asio::awaitable<T> op) {
    auto outcome = co_await select(std::move(op), sleep(limit));
    if (outcome.index() == 1) co_return std::nullopt;
    co_return std::move(std::get<0>(outcome));
}

}  // namespace tavirin::async
