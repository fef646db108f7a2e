#include "rpc/reply.hpp"

namespace tavirin::rpc {

Reply::Reply(std::shared_ptr<Rpc> rpc, std::unique_ptr<grpc::ClientContext> context)
    : rpc_(std::move(rpc)), context_(std::move(context)) {}

Reply::~Reply() {
    context_->TryCancel();
    // A Reply dropped before `start` has no thread to join.
    if (thread_.joinable()) thread_.join();
}

void Reply::start() {
    if (thread_.joinable()) return;
    thread_ = std::thread(call_);
}

void Reply::emit_failed_thread_safe(const TaError& x) {
    // The slot's signature names the type "TaError"; the alias lets the queued call resolve it.
    qRegisterMetaType<TaError>("TaError");
    QMetaObject::invokeMethod(this, "emit_failed", Qt::QueuedConnection, Q_ARG(TaError, x));
}

void Reply::emit_failed(const TaError& e) {
    emit failed(e);
    cut_connections();
}

void Reply::emit_finished(const QVariant& msg) {
    emit finished(msg);
    cut_connections();
}

void Reply::cut_connections() {
    // The connected functions hold the other references: this one is usually the last, and the
    // Reply goes when it does.
    auto self = shared_from_this();
    disconnect(this, &Reply::failed, nullptr, nullptr);
    disconnect(this, &Reply::finished, nullptr, nullptr);
}

}  // namespace tavirin::rpc
