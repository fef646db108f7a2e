#include "service/api/callback_queue.hpp"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <mutex>

#include "api.grpc.pb.h"

namespace tavirin::service::api {

namespace {

// Never destroyed: its channel holds the queue for the rest of the process.
struct Holder {
    std::shared_ptr<grpc::Channel> channel;
    std::unique_ptr<::api::Api::Stub> stub;
    grpc::ClientContext context;
    ::api::ByeReq request;
    ::api::ByeRep reply;
};

// Reachable from here for the whole process, so leak checkers see it as kept, not lost.
Holder* kept_holder = nullptr;

}  // namespace

void hold_callback_queue() {
    static std::once_flag once;
    std::call_once(once, [] {
        auto* holder = new Holder();
        kept_holder = holder;
        // A path that cannot exist, and a deadline already passed: the call fails at once and
        // touches no network, but its channel has taken its reference on the queue.
        holder->channel =
            grpc::CreateChannel("unix:/dev/null/tavirin-none", grpc::InsecureChannelCredentials());
        holder->stub = ::api::Api::NewStub(holder->channel);
        holder->context.set_deadline(std::chrono::system_clock::now());
        holder->stub->async()->Bye(&holder->context, &holder->request, &holder->reply,
                                   [](grpc::Status) {});
    });
}

}  // namespace tavirin::service::api
