#pragma once
// One server stream of the control service as an object. It is opened unstarted; the caller
// connects functions to `message` and `finished` that hold the Stream's shared pointer, then
// calls `start`. A thread of its own reads the messages and hands them to the GUI thread in
// order, then one `finished`, after which `end` says how it ended. Dropping a Stream cancels its
// call and emits nothing more.
//
// Only for the state flows of the control service, which send a whole state at each change, so
// that only the newest matters (not for a stream of events such as a ping sweep's hosts): a message
// the GUI thread has not taken yet when the next one arrives is dropped for it. A busy window thus
// never queues dozens of superseded chats of many megabytes; the last message before the end is
// always delivered, before `finished`. Each message is emitted in a variant no one else holds, so
// its one listener may take the value out of it (the chat's rows are taken from its state, not
// copied on the GUI thread).

#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>
#include <grpcpp/support/sync_stream.h>
#include <spdlog/spdlog.h>

#include <QObject>
#include <QVariant>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "rpc/meta_types.hpp"
#include "rpc/move_only_function.hpp"

namespace tavirin::rpc {

class Rpc;

// How a stream ended, as its listeners must tell it apart.
enum class StreamEnd {
    // The back end ended the stream (it does so only when it stops serving), or the connection
    // to it is gone, or its server cancelled the call on the way down.
    backend_gone,
    // The back end answered the request with its failure form (status 2): asking again gets the
    // same answer.
    refused,
    // Anything else: a message the channel could not take, a fault on the way. The same request
    // may well succeed when made again.
    failed,
};

StreamEnd stream_end_of(const grpc::Status& status);

class Stream : public QObject, public std::enable_shared_from_this<Stream> {
    Q_OBJECT

public:
    // Wraps a stream opened through the stub (the openers of Rpc, and ChatStateFlow, which the
    // chat model opens with its own request). Nothing is read before `start`.
    template <class Rep>
    static std::shared_ptr<Stream> make(std::shared_ptr<Rpc> rpc,
                                        std::unique_ptr<grpc::ClientContext> context,
                                        std::unique_ptr<grpc::ClientReader<Rep>> reader);

    ~Stream() override;

    // Once, after connecting.
    void start();

    // Valid once `finished` was emitted.
    StreamEnd end() const { return stream_end_of(status_); }
    // The final status, for the log.
    const grpc::Status& status() const { return status_; }

signals:
    void finished();
    // One message under its meta-type name, the listener's to take.
    void message(QVariant& msg);

private slots:
    void emit_finished();
    void emit_latest();

private:
    Stream(std::shared_ptr<Rpc> rpc, std::unique_ptr<grpc::ClientContext> context);

    void run();
    // Keeps `msg` as the message to deliver next, replacing one not yet taken.
    void offer(QVariant msg);

    // Declaration order matters: the context must outlive the reader inside `read_one_`.
    std::shared_ptr<Rpc> rpc_;
    std::unique_ptr<grpc::ClientContext> context_;
    // The next message, or none once the stream has ended (the reader is then finished and
    // `status_` holds its final status).
    MoveOnlyFunction<std::optional<QVariant>> read_one_;
    // Written by the reading thread before it queues `finished`, read on the GUI thread after.
    grpc::Status status_;
    // The newest message read and not yet emitted; a delivery is queued whenever it is set.
    std::mutex latest_mutex_;
    std::optional<QVariant> latest_;
    std::function<void()> loop_;
    std::thread thread_;
};

template <class Rep>
std::shared_ptr<Stream> Stream::make(std::shared_ptr<Rpc> rpc,
                                     std::unique_ptr<grpc::ClientContext> context,
                                     std::unique_ptr<grpc::ClientReader<Rep>> reader) {
    std::shared_ptr<Stream> stream(new Stream(std::move(rpc), std::move(context)));
    // A plain pointer: the reader thread must never hold the Stream, whose destructor joins it.
    Stream* self = stream.get();
    stream->read_one_ = [self, reader = std::move(reader)]() -> std::optional<QVariant> {
        bool thrown = false;
        try {
            Rep msg;
            if (reader->Read(&msg)) {
                // Swapped into the variant's own value: fromValue would copy a chat of many
                // megabytes.
                QVariant out(QMetaType::fromType<Rep>());
                static_cast<Rep*>(out.data())->Swap(&msg);
                return out;
            }
        } catch (...) {
            spdlog::error("stream exception");
            thrown = true;
        }
        grpc::Status status = reader->Finish();
        self->status_ =
            thrown ? grpc::Status(grpc::StatusCode::INTERNAL, "stream exception") : status;
        return std::nullopt;
    };
    stream->loop_ = [self] { self->run(); };
    return stream;
}

}  // namespace tavirin::rpc
