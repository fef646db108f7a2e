#pragma once
// One unary control call as an object. An Rpc method makes it unstarted; the caller connects
// functions to `finished` and `failed` that hold the Reply's shared pointer (which keeps it
// alive), then calls `start`. The call runs on a thread of its own and exactly one of the two
// signals reaches the GUI thread; after it every connection is cut, which normally releases the
// Reply. Dropping a Reply earlier cancels its call and emits nothing.

#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>

#include <QObject>
#include <QVariant>
#include <functional>
#include <memory>
#include <thread>
#include <utility>

#include "rpc/meta_types.hpp"
#include "rpc/ta_error.hpp"

namespace tavirin::rpc {

class Rpc;

class Reply : public QObject, public std::enable_shared_from_this<Reply> {
    Q_OBJECT

public:
    ~Reply() override;

    // Once, after connecting.
    void start();

signals:
    void failed(const TaError& e);
    // The reply message under its meta-type name.
    void finished(const QVariant& msg);

private slots:
    // The one member that may be called from another thread: queues `emit_failed`.
    void emit_failed_thread_safe(const TaError& x);
    void emit_failed(const TaError& e);
    void emit_finished(const QVariant& msg);

private:
    friend class Rpc;

    // Makes the blocking stub call with the given context into the reply message.
    template <class Rep>
    using CallFn = std::function<grpc::Status(grpc::ClientContext*, Rep*)>;

    template <class Rep>
    static std::shared_ptr<Reply> make(std::shared_ptr<Rpc> rpc,
                                       std::unique_ptr<grpc::ClientContext> context,
                                       CallFn<Rep> fn);

    Reply(std::shared_ptr<Rpc> rpc, std::unique_ptr<grpc::ClientContext> context);

    template <class Rep>
    void work(const CallFn<Rep>& fn);
    void cut_connections();

    std::shared_ptr<Rpc> rpc_;
    std::unique_ptr<grpc::ClientContext> context_;
    // The whole work of the worker thread.
    std::function<void()> call_;
    std::thread thread_;
};

template <class Rep>
std::shared_ptr<Reply> Reply::make(std::shared_ptr<Rpc> rpc,
                                   std::unique_ptr<grpc::ClientContext> context, CallFn<Rep> fn) {
    std::shared_ptr<Reply> reply(new Reply(std::move(rpc), std::move(context)));
    // A plain pointer: the worker must never hold the Reply, whose destructor joins it.
    Reply* self = reply.get();
    reply->call_ = [self, fn = std::move(fn)] { self->work<Rep>(fn); };
    return reply;
}

// Runs on the worker thread. It queues exactly one result: a second queued failure could reach
// a function connected after the first one was delivered.
template <class Rep>
void Reply::work(const CallFn<Rep>& fn) {
    Rep rep;
    const grpc::Status status = fn(context_.get(), &rep);
    try {
        if (status.ok()) {
            // Qt 6.4 has no move into QVariant; the message is copied into it on the GUI thread.
            const bool queued = QMetaObject::invokeMethod(
                this, [this, rep = std::move(rep)] { emit_finished(QVariant::fromValue(rep)); },
                Qt::QueuedConnection);
            if (queued) return;
        } else if (auto error = error_from_status(status)) {
            emit_failed_thread_safe(*error);
            return;
        }
    } catch (...) {
        // Falls through to the plain failure.
    }
    try {
        emit_failed_thread_safe(TaError());
    } catch (...) {
        // Nothing is left to report through.
    }
}

}  // namespace tavirin::rpc
