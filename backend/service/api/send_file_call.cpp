#include "service/api/send_file_call.hpp"

#include <grpcpp/client_context.h>

#include <asio/experimental/concurrent_channel.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <mutex>

#include "async/queue.hpp"

namespace tavirin::service::api {

namespace {
template <class... T>
using Channel = asio::experimental::concurrent_channel<void(std::error_code, T...)>;
}

class SendFileReactor;

// The channels between the reactor's callbacks and the coroutines. They belong to the
// runtime that made them and must go while it runs: only the call object and its pump hold
// them. The reactor, whose callbacks come on gRPC's threads and may come after the call object
// and even the runtime have gone, reaches them only while one of those holds them.
struct SendFileCall::Channels {
    explicit Channels(const asio::any_io_executor& executor)
        : Channels(executor, async::make_queue<Request>(send_file_queue_len)) {}

    // Requests in order; an empty one ends the request stream. Closing the queue, when the call
    // has ended, refuses further requests and wakes a sender that waits for room (an Asio
    // channel's close would leave that sender waiting for ever).
    using Request = std::optional<::api::SendFileReq>;
    async::QueueSender<Request> queue;
    async::QueueReceiver<Request> requests;
    Channel<bool> headers;
    Channel<bool> reads;
    Channel<bool> writes;
    Channel<grpc::Status> done;

    // The call has ended (`gone` is set): refuses further requests, wakes a sender waiting for
    // room, and wakes the pump if it waits on an empty queue (the queue's close wakes only
    // senders); the pump drops whatever is still queued.
    void end_requests() {
        (void)queue.try_push(std::nullopt);
        requests.close();
    }

private:
    Channels(const asio::any_io_executor& executor,
             std::pair<async::QueueSender<Request>, async::QueueReceiver<Request>> ends)
        : queue(std::move(ends.first)),
          requests(std::move(ends.second)),
          headers(executor, 1),
          reads(executor, 1),
          writes(executor, 1),
          done(executor, 1) {}
};

struct SendFileCall::State {
    // Lets the reader's hold go once: OnDone waits for both holds (pump and reader), so no
    // operation is ever started on a finished call.
    void release_reader_hold();

    grpc::ClientContext context;
    SendFileReactor* reactor = nullptr;  // deletes itself in OnDone
    ::api::SendFileRep answer;
    ::api::SendFileReq current;
    std::atomic<bool> gone{false};

    std::mutex mutex;  // the reader's hold
    bool read_in_flight = false;
    bool abandoned = false;
    bool reader_hold_released = false;
    bool reads_ended = false;
    std::optional<grpc::Status> final_status;
};

class SendFileReactor final
    : public grpc::ClientBidiReactor<::api::SendFileReq, ::api::SendFileRep> {
public:
    SendFileReactor(std::shared_ptr<SendFileCall::State> state,
                    std::weak_ptr<SendFileCall::Channels> channels)
        : state_(std::move(state)), channels_(std::move(channels)) {}

    void OnReadInitialMetadataDone(bool ok) override {
        if (auto channels = channels_.lock()) channels->headers.try_send(std::error_code(), ok);
    }
    void OnReadDone(bool ok) override {
        bool release = false;
        {
            std::lock_guard lock(state_->mutex);
            state_->read_in_flight = false;
            release = !ok || state_->abandoned;
        }
        auto channels = channels_.lock();
        if (!ok) {
            // The receiver has ended the call: nothing will take further requests.
            state_->gone = true;
            if (channels) channels->end_requests();
        }
        if (release) state_->release_reader_hold();
        if (channels) channels->reads.try_send(std::error_code(), ok);
    }
    void OnWriteDone(bool ok) override {
        if (auto channels = channels_.lock()) channels->writes.try_send(std::error_code(), ok);
    }
    void OnDone(const grpc::Status& status) override {
        state_->gone = true;
        if (auto channels = channels_.lock()) {
            channels->end_requests();
            channels->done.try_send(std::error_code(), status);
        }
        delete this;
    }

private:
    std::shared_ptr<SendFileCall::State> state_;
    std::weak_ptr<SendFileCall::Channels> channels_;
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

// Writes the queued requests in order; ends the request stream at the sender's empty request,
// and stops at the first write the call refuses and once the call has ended.
asio::awaitable<void> pump(std::shared_ptr<SendFileCall::State> state,
                           std::shared_ptr<SendFileCall::Channels> channels, PumpHold hold) {
    (void)hold;
    bool closed_by_sender = false;
    for (;;) {
        auto popped = co_await channels->requests.pop();
        // Closed: what is still queued goes nowhere.
        if (!popped || state->gone) break;
        auto& request = *popped;
        if (!request) {
            closed_by_sender = !state->gone;
            break;
        }
        state->current = std::move(*request);
        state->reactor->StartWrite(&state->current);
        if (!co_await channels->writes.async_receive(asio::use_awaitable)) {
            state->gone = true;
            channels->end_requests();
            break;
        }
    }
    if (closed_by_sender) state->reactor->StartWritesDone();
}

}  // namespace

asio::awaitable<CallResult<std::unique_ptr<SendFileCall>>> SendFileCall::open(
    std::shared_ptr<::api::Api::Stub> stub) {
    const auto executor = co_await asio::this_coro::executor;
    auto state = std::make_shared<State>();
    auto channels = std::make_shared<Channels>(executor);
    auto* reactor = new SendFileReactor(state, channels);
    state->reactor = reactor;
    stub->async()->SendFile(&state->context, reactor);
    reactor->AddMultipleHolds(2);
    reactor->StartCall();
    std::unique_ptr<SendFileCall> call(new SendFileCall(state, channels));
    (void)call->pump_.spawn(pump(state, channels, PumpHold(state)));

    const bool accepted = co_await channels->headers.async_receive(asio::use_awaitable);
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
    state_->gone = true;
    channels_->end_requests();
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
    const bool queued = co_await channels_->queue.push(std::optional(std::move(request)));
    co_return queued && !state_->gone;
}

asio::awaitable<void> SendFileCall::close_requests() {
    if (state_->gone) co_return;
    (void)co_await channels_->queue.push(std::nullopt);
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
        if (co_await channels_->reads.async_receive(asio::use_awaitable)) {
            co_return Answer{std::move(state_->answer), std::nullopt};
        }
        state_->reads_ended = true;
    }
    if (!state_->final_status) {
        state_->final_status = co_await channels_->done.async_receive(asio::use_awaitable);
    }
    if (state_->final_status->ok()) co_return Answer{};
    co_return Answer{std::nullopt, *state_->final_status};
}

}  // namespace tavirin::service::api
