#include "service/api/send_file_call.hpp"

#include <grpcpp/client_context.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <mutex>

namespace tavirin::service::api {

namespace {
template <class... T>
using Channel = asio::experimental::concurrent_channel<void(std::error_code, T...)>;
}

class SendFileReactor;

struct SendFileCall::State {
    explicit State(const asio::any_io_executor& executor)
        : queue(executor, send_file_queue_len),
          headers(executor, 1),
          reads(executor, 1),
          writes(executor, 1),
          done(executor, 1) {}

    // Lets the reader's hold go once: OnDone waits for both holds (pump and reader), so no
    // operation is ever started on a finished call.
    void release_reader_hold();

    // Runs `step` on the channels while the call object lives. The reactor's callbacks come on
    // gRPC's threads and may come after the call object went and the runtime that made the
    // channels is gone with it; nobody waits on the channels then. A callback that gRPC runs
    // inline on a worker may resume the owner there, and the owner may end within the step:
    // the lock is recursive.
    template <class Step>
    void while_owned(Step step) {
        std::lock_guard<std::recursive_mutex> lock(owner_mutex);
        if (owned) step();
    }
    void disown() {
        std::lock_guard<std::recursive_mutex> lock(owner_mutex);
        owned = false;
    }

    grpc::ClientContext context;
    SendFileReactor* reactor = nullptr;  // deletes itself in OnDone
    // Requests in order; nothing marks the end of the stream (closing the channel would drop
    // what is still queued).
    Channel<std::optional<::api::SendFileReq>> queue;
    Channel<bool> headers;
    Channel<bool> reads;
    Channel<bool> writes;
    Channel<grpc::Status> done;
    ::api::SendFileRep answer;
    ::api::SendFileReq current;
    std::atomic<bool> gone{false};

    std::mutex mutex;  // the reader's hold
    bool read_in_flight = false;
    bool abandoned = false;
    bool reader_hold_released = false;
    bool reads_ended = false;
    std::optional<grpc::Status> final_status;

    std::recursive_mutex owner_mutex;  // the callbacks' use of the channels against the owner's end
    bool owned = true;
};

class SendFileReactor final
    : public grpc::ClientBidiReactor<::api::SendFileReq, ::api::SendFileRep> {
public:
    explicit SendFileReactor(std::shared_ptr<SendFileCall::State> state)
        : state_(std::move(state)) {}

    void OnReadInitialMetadataDone(bool ok) override {
        state_->while_owned([&] { state_->headers.try_send(std::error_code(), ok); });
    }
    void OnReadDone(bool ok) override {
        bool release = false;
        {
            std::lock_guard lock(state_->mutex);
            state_->read_in_flight = false;
            release = !ok || state_->abandoned;
        }
        if (!ok) {
            // The receiver has ended the call: nothing will take further requests.
            state_->gone = true;
            state_->while_owned([&] { state_->queue.close(); });
        }
        if (release) state_->release_reader_hold();
        state_->while_owned([&] { state_->reads.try_send(std::error_code(), ok); });
    }
    void OnWriteDone(bool ok) override {
        state_->while_owned([&] { state_->writes.try_send(std::error_code(), ok); });
    }
    void OnDone(const grpc::Status& status) override {
        state_->gone = true;
        state_->while_owned([&] {
            state_->queue.close();
            state_->done.try_send(std::error_code(), status);
        });
        delete this;
    }

private:
    std::shared_ptr<SendFileCall::State> state_;
};

void SendFileCall::State::release_reader_hold() {
    {
        std::lock_guard lock(mutex);
        if (reader_hold_released) return;
        reader_hold_released = true;
    }
    reactor->RemoveHold();
}

namespace {

// The pump's hold on the call, let go when the pump's frame goes: however the pump ended, and
// also when it was aborted before it ever ran. OnDone waits for it.
class PumpHold {
public:
    explicit PumpHold(std::shared_ptr<SendFileCall::State> state) : state_(std::move(state)) {}
    PumpHold(PumpHold&&) noexcept = default;
    PumpHold& operator=(PumpHold&&) = delete;
    ~PumpHold() {
        if (state_) state_->reactor->RemoveHold();
    }

private:
    std::shared_ptr<SendFileCall::State> state_;
};

// Writes the queued requests in order; ends the request stream when the queue is closed and
// empty, and stops at the first write the call refuses.
asio::awaitable<void> pump(std::shared_ptr<SendFileCall::State> state, PumpHold hold) {
    (void)hold;
    bool closed_by_sender = false;
    for (;;) {
        auto [error, request] =
            co_await state->queue.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
        if (error) break;
        if (!request) {
            closed_by_sender = !state->gone;
            break;
        }
        state->current = std::move(*request);
        state->reactor->StartWrite(&state->current);
        if (!co_await state->writes.async_receive(asio::use_awaitable)) {
            state->gone = true;
            state->queue.close();
            break;
        }
    }
    if (closed_by_sender) state->reactor->StartWritesDone();
}

}  // namespace

asio::awaitable<CallResult<std::unique_ptr<SendFileCall>>> SendFileCall::open(
    std::shared_ptr<::api::Api::Stub> stub) {
    const auto executor = co_await asio::this_coro::executor;
    auto state = std::make_shared<State>(executor);
    auto* reactor = new SendFileReactor(state);
    state->reactor = reactor;
    stub->async()->SendFile(&state->context, reactor);
    reactor->AddMultipleHolds(2);
    reactor->StartCall();
    std::unique_ptr<SendFileCall> call(new SendFileCall(state));
    (void)call->pump_.spawn(pump(state, PumpHold(state)));

    const bool accepted = co_await state->headers.async_receive(asio::use_awaitable);
    if (!accepted) {
        // Nothing more will come but the status.
        auto answer = co_await call->next();
        if (answer.status) co_return *answer.status;
        co_return grpc::Status(grpc::StatusCode::UNKNOWN, "the call ended without a status");
    }
    co_return std::move(call);
}

SendFileCall::~SendFileCall() {
    state_->context.TryCancel();
    state_->queue.close();
    // From here on the callbacks leave the channels alone: the pump, the only other user, is
    // aborted with this object, and its aborted waits need no answer.
    state_->disown();
    bool release = false;
    {
        std::lock_guard lock(state_->mutex);
        state_->abandoned = true;
        release = !state_->read_in_flight;
    }
    if (release) state_->release_reader_hold();
}

asio::awaitable<bool> SendFileCall::send(::api::SendFileReq request) {
    if (state_->gone) co_return false;
    auto [error] =
        co_await state_->queue.async_send(std::error_code(), std::optional(std::move(request)),
                                          asio::experimental::as_tuple(asio::use_awaitable));
    co_return !error;
}

asio::awaitable<void> SendFileCall::close_requests() {
    if (state_->gone) co_return;
    co_await state_->queue.async_send(std::error_code(), std::nullopt,
                                      asio::experimental::as_tuple(asio::use_awaitable));
}

bool SendFileCall::requests_gone() const {
    return state_->gone;
}

asio::awaitable<SendFileCall::Answer> SendFileCall::next() {
    if (!state_->reads_ended) {
        {
            std::lock_guard lock(state_->mutex);
            state_->read_in_flight = true;
        }
        state_->reactor->StartRead(&state_->answer);
        if (co_await state_->reads.async_receive(asio::use_awaitable)) {
            co_return Answer{std::move(state_->answer), std::nullopt};
        }
        state_->reads_ended = true;
    }
    if (!state_->final_status) {
        state_->final_status = co_await state_->done.async_receive(asio::use_awaitable);
    }
    if (state_->final_status->ok()) co_return Answer{};
    co_return Answer{std::nullopt, *state_->final_status};
}

}  // namespace tavirin::service::api
