/*
 * Sends raw bytes to any method path through gRPC's generic stub and turns replies back into
 * strings. A unary call goes through the callback API and blocks until its status comes. A
 * streamed call runs one operation at a time on its own completion queue, each waiting in step()
 * for its event before the next starts.
 */
#include "cli_fixture.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

namespace tavirin::service::cli::testing {

std::string buffer_bytes(const grpc::ByteBuffer& buffer) {
    std::vector<grpc::Slice> slices;
    std::string out;
    // A failed dump gives the same empty string as an empty message.
    if (!buffer.Dump(&slices).ok()) return out;
    for (const auto& slice : slices) {
        out.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
    }
    return out;
}

grpc::ByteBuffer bytes_buffer(const std::string& bytes) {
    grpc::Slice slice(bytes.data(), bytes.size());
    return grpc::ByteBuffer(&slice, 1);
}

RawReply raw_unary(grpc::GenericStub& stub, const std::string& path, const std::string& request) {
    grpc::ClientContext context;
    context.set_deadline(soon());
    // Waits for a connection until the deadline instead of failing at once while the channel can't
    // connect.
    context.set_wait_for_ready(true);
    const grpc::ByteBuffer sent = bytes_buffer(request);
    grpc::ByteBuffer received;
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    grpc::Status status;
    stub.UnaryCall(&context, path, grpc::StubOptions(), &sent, &received, [&](grpc::Status s) {
        std::lock_guard lock(mutex);
        status = std::move(s);
        done = true;
        // Notified under the lock, so the waiter can't return and destroy done_cv during this
        // call.
        done_cv.notify_all();
    });
    std::unique_lock lock(mutex);
    done_cv.wait(lock, [&] { return done; });
    return RawReply{status, status.ok() ? buffer_bytes(received) : std::string()};
}

RawCall::RawCall(grpc::GenericStub& stub, const std::string& path, std::chrono::seconds limit) {
    context_.set_deadline(soon(limit));
    context_.set_wait_for_ready(true);
    call_ = stub.PrepareCall(&context_, path, &queue_);
    call_->StartCall(this);
    started_ = step();
}

RawCall::~RawCall() {
    // Cancelling makes pending work end soon; the queue must then be shut down and drained before
    // it is destroyed.
    context_.TryCancel();
    queue_.Shutdown();
    void* tag;
    bool ok;
    while (queue_.Next(&tag, &ok)) {
    }
}

bool RawCall::step() {
    void* tag;
    bool ok = false;
    // The tag needs no check, as only one operation is ever pending.
    if (!queue_.Next(&tag, &ok)) return false;
    return ok;
}

bool RawCall::write(const std::string& bytes) {
    const grpc::ByteBuffer buffer = bytes_buffer(bytes);
    call_->Write(buffer, this);
    return step();
}

bool RawCall::writes_done() {
    call_->WritesDone(this);
    return step();
}

std::optional<std::string> RawCall::read() {
    grpc::ByteBuffer buffer;
    call_->Read(&buffer, this);
    // No message came, by end or failure; an empty message gives "" instead.
    if (!step()) return std::nullopt;
    return buffer_bytes(buffer);
}

grpc::Status RawCall::finish() {
    grpc::Status status;
    call_->Finish(&status, this);
    step();
    return status;
}

}  // namespace tavirin::service::cli::testing
