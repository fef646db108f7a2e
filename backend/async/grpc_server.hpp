#pragma once
// Bridges from gRPC's callback server API to tasks of the runtime: one task per call.
//
// serve_unary() and serve_stream() return the reactor that a callback service method returns.
// The body runs as a task; the call is finished with the status the body returns. A client
// cancel (or a deadline) aborts the task, whose guards then run; a task aborted before it ran,
// or refused by a runtime that is shutting down, finishes the call as CANCELLED.
//
// A stream is pull-driven: StreamWriter::write() completes only when gRPC has taken the
// message, so the body produces item k+1 only after item k was written.

#include <grpcpp/grpcpp.h>
#include <grpcpp/support/server_callback.h>

#include <asio/awaitable.hpp>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "async/error.hpp"
#include "async/runtime.hpp"
#include "async/task.hpp"
#include "async/wait_list.hpp"

namespace tavirin::async {

namespace detail {

// The link from a reactor to its task. gRPC may report a cancel before the task handle is known:
// the task is then aborted as soon as it is. gRPC calls OnDone only after the method handler has
// returned the reactor, so OnDone can delete it.
class CallLife {
public:
    void started(AbortHandle task) {
        bool abort_now;
        {
            std::lock_guard lock(life_mutex_);
            task_ = std::move(task);
            abort_now = cancelled_;
        }
        if (abort_now) task_.abort();
    }
    void cancelled() {
        AbortHandle task;
        {
            std::lock_guard lock(life_mutex_);
            cancelled_ = true;
            task = task_;
        }
        task.abort();
    }

private:
    std::mutex life_mutex_;
    AbortHandle task_;
    bool cancelled_ = false;
};

// A parameter of the call's frame: finishes the call even when the body never ran or unwound.
template <class Reactor>
class CallFinisher {
public:
    explicit CallFinisher(Reactor* reactor) : reactor_(reactor) {}
    CallFinisher(CallFinisher&& other) noexcept
        : reactor_(std::exchange(other.reactor_, nullptr)) {}
    ~CallFinisher() {
        if (reactor_) reactor_->finish_once(grpc::Status(grpc::StatusCode::CANCELLED, ""));
    }
    void finish(grpc::Status status) {
        if (auto* r = std::exchange(reactor_, nullptr)) r->finish_once(std::move(status));
    }

private:
    Reactor* reactor_;
};

template <class Reactor, class Body, class... Args>
asio::awaitable<void> run_call(CallFinisher<Reactor> finisher, Body body, Args... args) {
    grpc::Status status;
    try {
        status = co_await body(args...);
    } catch (...) {
        // A cancellation unwinds the task; the finisher answers CANCELLED.
        if (is_cancellation(std::current_exception())) throw;
        status = grpc::Status(grpc::StatusCode::INTERNAL, "");
    }
    finisher.finish(std::move(status));
}

class UnaryReactor final : public grpc::ServerUnaryReactor, public CallLife {
public:
    void OnCancel() override { cancelled(); }
    void OnDone() override { delete this; }
    void finish_once(grpc::Status status) { Finish(std::move(status)); }
};

}  // namespace detail

template <class Rep>
class StreamWriter;

namespace detail {

template <class Rep>
class WriteReactor final : public grpc::ServerWriteReactor<Rep>, public CallLife {
public:
    void OnCancel() override { cancelled(); }
    void OnDone() override { delete this; }

    void OnWriteDone(bool ok) override {
        std::optional<grpc::Status> finish_now;
        {
            Woken woken;
            std::lock_guard lock(mutex_);
            writing_ = false;
            write_ok_ = ok;
            woken = waiters_.take_all();
            finish_now = std::exchange(deferred_finish_, std::nullopt);
        }
        if (finish_now) this->Finish(std::move(*finish_now));
    }

    // The status waits for a write still in flight (the message buffer must outlive it).
    void finish_once(grpc::Status status) {
        {
            std::lock_guard lock(mutex_);
            if (writing_) {
                deferred_finish_ = std::move(status);
                return;
            }
        }
        this->Finish(std::move(status));
    }

    asio::awaitable<bool> write(Rep message) {
        {
            std::lock_guard lock(mutex_);
            if (!write_ok_) co_return false;
            buffer_ = std::move(message);
            writing_ = true;
        }
        this->StartWrite(&buffer_);
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (!writing_) co_return write_ok_;
            }
            co_await park(mutex_, waiters_, nullptr, [this] { return writing_; });
        }
    }

private:
    std::mutex mutex_;
    Rep buffer_;
    bool writing_ = false;
    bool write_ok_ = true;
    std::optional<grpc::Status> deferred_finish_;
    WaitList waiters_;
};

}  // namespace detail

template <class Rep>
class StreamWriter {
public:
    explicit StreamWriter(detail::WriteReactor<Rep>* reactor) : reactor_(reactor) {}
    // Completes once gRPC has taken the message: true, or false when the call is gone (the
    // client cancelled or disconnected). One write at a time.
    asio::awaitable<bool> write(Rep message) { return reactor_->write(std::move(message)); }

private:
    detail::WriteReactor<Rep>* reactor_;
};

// `body()` -> asio::awaitable<grpc::Status>; it fills the reply that the method was given.
template <class Body>
grpc::ServerUnaryReactor* serve_unary(const Handle& runtime, Body body) {
    auto* reactor = new detail::UnaryReactor();
    auto task = spawn(runtime, detail::run_call(detail::CallFinisher(reactor), std::move(body)));
    reactor->started(task.abort_handle());
    return reactor;
}

// `body(StreamWriter<Rep>)` -> asio::awaitable<grpc::Status>.
template <class Rep, class Body>
grpc::ServerWriteReactor<Rep>* serve_stream(const Handle& runtime, Body body) {
    auto* reactor = new detail::WriteReactor<Rep>();
    auto task = spawn(runtime, detail::run_call(detail::CallFinisher(reactor), std::move(body),
                                                StreamWriter<Rep>(reactor)));
    reactor->started(task.abort_handle());
    return reactor;
}

}  // namespace tavirin::async
