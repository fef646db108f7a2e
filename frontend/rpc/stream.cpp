#include "rpc/stream.hpp"

#include <optional>
#include <utility>

namespace tavirin::rpc {

StreamEnd stream_end_of(const grpc::Status& status) {
    switch (status.error_code()) {
        case grpc::StatusCode::OK:
        case grpc::StatusCode::UNAVAILABLE:
        case grpc::StatusCode::CANCELLED:
            return StreamEnd::backend_gone;
        case grpc::StatusCode::UNKNOWN:
            return StreamEnd::refused;
        default:
            return StreamEnd::failed;
    }
}

Stream::Stream(std::shared_ptr<Rpc> rpc, std::unique_ptr<grpc::ClientContext> context)
    : rpc_(std::move(rpc)), context_(std::move(context)) {}

Stream::~Stream() {
    context_->TryCancel();
    if (thread_.joinable()) {
        thread_.join();
    } else {
        // Never started: finish the cancelled call so that the reader goes down cleanly.
        while (read_one_()) {
        }
    }
}

void Stream::start() {
    if (thread_.joinable()) return;
    thread_ = std::thread(loop_);
}

void Stream::run() {
    while (auto msg = read_one_()) offer(std::move(*msg));
    // Queued after the delivery of the last message, so it comes after it.
    QMetaObject::invokeMethod(this, &Stream::emit_finished, Qt::QueuedConnection);
}

void Stream::offer(QVariant msg) {
    // The superseded message, if any, goes outside the lock.
    std::optional<QVariant> superseded;
    {
        const std::lock_guard lock(latest_mutex_);
        superseded = std::exchange(latest_, std::move(msg));
    }
    if (!superseded) QMetaObject::invokeMethod(this, &Stream::emit_latest, Qt::QueuedConnection);
}

void Stream::emit_finished() {
    // Held through the emission: a listener may drop the last other holder.
    auto self = shared_from_this();
    emit finished();
    disconnect(this, &Stream::finished, nullptr, nullptr);
    disconnect(this, &Stream::message, nullptr, nullptr);
}

void Stream::emit_latest() {
    std::optional<QVariant> msg;
    {
        const std::lock_guard lock(latest_mutex_);
        msg.swap(latest_);
    }
    if (msg) emit message(*msg);
}

}  // namespace tavirin::rpc
