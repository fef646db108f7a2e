#pragma once
// ServerCall: one call of the peer server seen from a coroutine.
//
// gRPC's callback API hands every request to a reactor whose events come on gRPC's own
// threads. Here each call runs one coroutine as a task of the back end's runtime; the
// reactor's events reach it through channels, so the coroutine reads, writes and finishes
// in plain sequence. When the peer cancels the call or its connection breaks, or the runtime
// shuts down, the task is aborted at its next suspension point and its guards run; the call is
// then finished for it.
//
// At most one read and one write are in flight at a time, as gRPC requires; a coroutine that
// reads, then writes, then reads again keeps to that by itself.

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/support/byte_buffer.h>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "async/task.hpp"
#include "service/api/request_wait.hpp"

namespace tavirin::service::api {

// What the server learns of a call's life on gRPC's threads (each may be empty).
struct CallWatch {
    std::function<void(std::size_t)> written;  // a response message of so many bytes was written
    std::function<void(std::size_t)> read;     // a request message of so many bytes was read whole
    std::function<void()> done;                // gRPC is done with the call
    ArrivedBytes arrived;                      // the bytes its connection has received so far
};

class ServerCall;
using CallRoute = std::function<asio::awaitable<void>(std::shared_ptr<ServerCall>)>;

class ServerCall : public std::enable_shared_from_this<ServerCall> {
public:
    using Strand = asio::strand<asio::any_io_executor>;

    ServerCall(Strand strand, std::string method, std::string peer);
    ServerCall(const ServerCall&) = delete;
    ServerCall& operator=(const ServerCall&) = delete;

    // The request's path, as the client sent it.
    const std::string& method() const { return method_; }
    // gRPC's text for the remote end of the connection ("ipv4:A.B.C.D:PORT").
    const std::string& peer() const { return peer_; }

    // The next request message's bytes; nothing once the client has ended its side (or the
    // call has ended).
    asio::awaitable<std::optional<std::string>> read();
    // The next request message as read() gives it, or nothing when the request stalled: its
    // connection brought no bytes of it for `limit` (see request_wait.hpp).
    asio::awaitable<std::optional<std::optional<std::string>>> read_within(
        std::chrono::steady_clock::duration limit);
    // Whether the last read gave nothing because the call broke (the client cancelled it or
    // its connection was lost) rather than because the client ended its side.
    bool read_broken() const { return read_broken_; }
    // Sends the response headers now, before any message.
    void send_headers();
    // One response message; false when the call has ended.
    asio::awaitable<bool> write(std::string bytes);
    // Ends the call with one last message and the status; the only end for a unary reply.
    void write_and_finish(std::string bytes, grpc::Status status);
    // Ends the call. Later calls of finish do nothing.
    void finish(grpc::Status status);
    bool finished() const { return finished_; }

private:
    friend class CallReactor;
    friend grpc::ServerGenericBidiReactor* start_call(grpc::GenericCallbackServerContext*,
                                                      const asio::any_io_executor&,
                                                      const CallRoute&, CallWatch);
    using ReadChannel =
        asio::experimental::concurrent_channel<void(std::error_code, std::optional<std::string>)>;
    using WriteChannel = asio::experimental::concurrent_channel<void(std::error_code, bool)>;

    // Called on gRPC's threads.
    void on_read_done(std::optional<std::string> bytes, bool broken);
    void on_write_done(bool ok);
    void on_cancel();
    // The task that runs the call; a cancel that came first aborts it at once.
    void started(async::AbortHandle task);

    Strand strand_;
    std::string method_;
    std::string peer_;
    grpc::ServerGenericBidiReactor* reactor_ = nullptr;  // valid until finished
    ArrivedBytes arrived_;
    grpc::ByteBuffer read_buffer_;
    grpc::ByteBuffer write_buffer_;
    ReadChannel reads_;
    WriteChannel writes_;
    std::mutex life_mutex_;
    async::AbortHandle task_;
    bool cancelled_ = false;
    bool finished_ = false;  // on the call's task only
    // Written before a read's result is handed over, read after it was taken.
    std::atomic<bool> read_broken_{false};
    bool headers_sent_ = false;
};

// The reactor of a call that gRPC has just handed over: it runs `route` as a task of the
// runtime that `executor` belongs to (without one, the call is cancelled at once), and tells
// `watch` of the call's messages. When gRPC is done with the call, the reactor runs
// `watch.done` and deletes itself.
grpc::ServerGenericBidiReactor* start_call(grpc::GenericCallbackServerContext* context,
                                           const asio::any_io_executor& executor,
                                           const CallRoute& route, CallWatch watch);

// The bytes of a received message, and a message to send.
std::string byte_buffer_text(const grpc::ByteBuffer& buffer);
grpc::ByteBuffer text_byte_buffer(const std::string& bytes);

}  // namespace tavirin::service::api
