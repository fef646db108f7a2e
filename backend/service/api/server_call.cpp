/*
 * Bridges gRPC's callback reactor to a route written as a coroutine. A read or write starts an
 * operation on the reactor and waits on a one-slot channel, which the matching callback fills. The
 * route runs as its own task; a client's cancel aborts it, and the end of its frame finishes the
 * call. Whichever finish comes first sets finished_ and decides the status.
 */
#include "service/api/server_call.hpp"

#include <asio/use_awaitable.hpp>
#include <vector>

#include "async/select.hpp"

namespace tavirin::service::api {

// Made with new and owned by nobody: it deletes itself in OnDone, gRPC's last callback. The
// buffers gRPC works on live in the ServerCall it holds.
class CallReactor final : public grpc::ServerGenericBidiReactor {
public:
    CallReactor(std::shared_ptr<ServerCall> call, grpc::GenericCallbackServerContext* context,
                CallWatch watch)
        : call_(std::move(call)), context_(context), watch_(std::move(watch)) {}

    void OnReadDone(bool ok) override {
        if (ok) {
            if (watch_.read) watch_.read(call_->read_buffer_.Length());
            call_->on_read_done(byte_buffer_text(call_->read_buffer_), false);
        } else {
            // gRPC marks the call cancelled before a read that failed with the call is
            // reported, so this tells a broken stream from the client's end of its side.
            call_->on_read_done(std::nullopt, context_->IsCancelled());
        }
    }
    void OnWriteDone(bool ok) override {
        if (ok && watch_.written) watch_.written(call_->write_buffer_.Length());
        call_->on_write_done(ok);
    }
    void OnCancel() override { call_->on_cancel(); }
    void OnDone() override {
        if (watch_.done) watch_.done();
        delete this;
    }

private:
    std::shared_ptr<ServerCall> call_;
    grpc::GenericCallbackServerContext* context_;  // valid until OnDone
    CallWatch watch_;
};

ServerCall::ServerCall(Strand strand, std::string method, std::string peer)
    : strand_(std::move(strand)),
      method_(std::move(method)),
      peer_(std::move(peer)),
      reads_(strand_, 1),
      writes_(strand_, 1) {}

// Nothing means the call is finished, the client ended its side, or the stream broke; read_broken_
// tells the last apart. gRPC allows one read at a time, so await each before the next.
asio::awaitable<std::optional<std::string>> ServerCall::read() {
    if (finished_) co_return std::nullopt;
    reactor_->StartRead(&read_buffer_);
    co_return co_await reads_.async_receive(asio::use_awaitable);
}

// The outer nullopt means the limit won; an inner one is read()'s own end of stream. A timeout
// does not take back the StartRead, so no other read may follow it.
asio::awaitable<std::optional<std::optional<std::string>>> ServerCall::read_within(
    std::chrono::steady_clock::duration limit) {
    auto outcome = co_await async::select(read(), request_stalls(arrived_, limit));
    if (outcome.index() == 1) co_return std::nullopt;
    co_return std::move(std::get<0>(outcome));
}

void ServerCall::send_headers() {
    if (finished_ || headers_sent_) return;
    headers_sent_ = true;
    reactor_->StartSendInitialMetadata();
}

asio::awaitable<bool> ServerCall::write(std::string bytes) {
    if (finished_) co_return false;
    // gRPC sends the headers with the first write, and they may go only once: a later
    // send_headers() must do nothing.
    headers_sent_ = true;
    // A member, not a local: gRPC uses the buffer until OnWriteDone, so writes must not overlap.
    write_buffer_ = text_byte_buffer(bytes);
    reactor_->StartWrite(&write_buffer_);
    co_return co_await writes_.async_receive(asio::use_awaitable);
}

void ServerCall::write_and_finish(std::string bytes, grpc::Status status) {
    if (finished_) return;
    // Makes the finish() that CallEnd runs later a no-op, so this status stands.
    finished_ = true;
    write_buffer_ = text_byte_buffer(bytes);
    reactor_->StartWriteAndFinish(&write_buffer_, grpc::WriteOptions(), std::move(status));
}

void ServerCall::finish(grpc::Status status) {
    if (finished_) return;
    finished_ = true;
    reactor_->Finish(std::move(status));
}

void ServerCall::on_read_done(std::optional<std::string> bytes, bool broken) {
    // Set before the send, so the reader it wakes sees the right value.
    read_broken_ = broken;
    reads_.try_send(std::error_code(), std::move(bytes));
}

void ServerCall::on_write_done(bool ok) {
    writes_.try_send(std::error_code(), ok);
}

void ServerCall::on_cancel() {
    async::AbortHandle task;
    {
        std::lock_guard lock(life_mutex_);
        cancelled_ = true;
        task = task_;
    }
    // Aborted outside the lock, from a copy. If the cancel came before started(), cancelled_ is
    // what makes started() abort the task.
    task.abort();
}

void ServerCall::started(async::AbortHandle task) {
    bool abort_now;
    {
        std::lock_guard lock(life_mutex_);
        task_ = std::move(task);
        abort_now = cancelled_;
    }
    if (abort_now) task_.abort();
}

namespace {

// A parameter of the call's frame: finishes the call when the frame goes, OK after the route
// returned, CANCELLED when it threw, was aborted, or never ran.
class CallEnd {
public:
    explicit CallEnd(std::shared_ptr<ServerCall> call) : call_(std::move(call)) {}
    CallEnd(CallEnd&&) noexcept = default;
    CallEnd& operator=(CallEnd&&) = delete;
    ~CallEnd() {
        // A moved-from CallEnd holds no call, so only the last one finishes it.
        if (call_)
            call_->finish(ok_ ? grpc::Status::OK : grpc::Status(grpc::StatusCode::CANCELLED, ""));
    }
    void returned() { ok_ = true; }

private:
    std::shared_ptr<ServerCall> call_;
    bool ok_ = false;
};

// The route is taken by value: the frame needs its own copy, as start_call only borrows it.
asio::awaitable<void> run_route(CallEnd end, CallRoute route, std::shared_ptr<ServerCall> call) {
    co_await route(std::move(call));
    end.returned();
}

}  // namespace

grpc::ServerGenericBidiReactor* start_call(grpc::GenericCallbackServerContext* context,
                                           const asio::any_io_executor& executor,
                                           const CallRoute& route, CallWatch watch) {
    auto call = std::make_shared<ServerCall>(asio::make_strand(executor), context->method(),
                                             context->peer());
    // Must precede the move of watch below.
    call->arrived_ = watch.arrived;
    auto* reactor = new CallReactor(call, context, std::move(watch));
    // Set before the spawn, since the route may use the reactor at once.
    call->reactor_ = reactor;
    // The reactor keeps the call alive until gRPC is done with it; the task keeps it alive
    // until it has ended, and finishes the call if it has not.
    auto task = async::spawn(async::Handle::of(executor), run_route(CallEnd(call), route, call));
    call->started(task.abort_handle());
    return reactor;
}

std::string byte_buffer_text(const grpc::ByteBuffer& buffer) {
    std::vector<grpc::Slice> slices;
    std::string out;
    // A failed dump gives the same empty text as an empty message.
    if (!buffer.Dump(&slices).ok()) return out;
    out.reserve(buffer.Length());
    for (const grpc::Slice& slice : slices) {
        out.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
    }
    return out;
}

grpc::ByteBuffer text_byte_buffer(const std::string& bytes) {
    // The slice copies the bytes, so the result does not depend on the argument's lifetime.
    grpc::Slice slice(bytes.data(), bytes.size());
    return grpc::ByteBuffer(&slice, 1);
}

}  // namespace tavirin::service::api
