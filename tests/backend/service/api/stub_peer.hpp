/*
 * Runs a real gRPC server inside the test process from construction to destruction. Calls arrive
 * on gRPC's own threads: each handler passes its request to a replaceable function or returns a
 * stored status, while hello requests and the number of byes are kept for the test to read. The
 * functions and the bye status are read without a lock, so a test sets them before a call can
 * arrive.
 */
#pragma once
// StubPeer: a device that speaks only the peer service, answering as the test tells it. It
// listens on its own loopback address and port.

#include <grpcpp/grpcpp.h>

#include <asio/ip/address.hpp>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api.grpc.pb.h"

namespace tavirin::service::api::testing {

class StubPeer final : public ::api::Api::Service {
public:
    using HelloFn = std::function<grpc::Status(const ::api::HelloReq&, ::api::HelloRep*)>;
    using SendMessageFn = std::function<grpc::Status(const ::api::SendMessageReq&)>;
    using ResumeFn = std::function<grpc::Status(const ::api::ResumeFileReq&)>;

    explicit StubPeer(const std::string& address = "127.0.0.1", int port = 0) {
        grpc::ServerBuilder builder;
        // Without port sharing, two servers cannot both bind one port and split its connections
        // between them.
        builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
        // Port 0 lets the system choose; the port actually bound is written to port_ during
        // BuildAndStart.
        builder.AddListeningPort(address + ":" + std::to_string(port),
                                 grpc::InsecureServerCredentials(), &port_);
        builder.RegisterService(this);
        server_ = builder.BuildAndStart();
        address_ = asio::ip::make_address(address);
    }
    // A deadline of now cancels calls still running, then waits for their handlers to return. This
    // must come first, since mutex_ and hellos_ are destroyed before server_.
    ~StubPeer() override { server_->Shutdown(std::chrono::system_clock::now()); }

    asio::ip::address address() const { return address_; }
    std::uint16_t port() const { return static_cast<std::uint16_t>(port_); }

    HelloFn on_hello = [](const ::api::HelloReq&, ::api::HelloRep*) { return grpc::Status::OK; };
    SendMessageFn on_send_message = [](const ::api::SendMessageReq&) { return grpc::Status::OK; };
    ResumeFn on_resume = [](const ::api::ResumeFileReq&) { return grpc::Status::OK; };
    grpc::Status bye_status = grpc::Status::OK;
    std::atomic<int> byes{0};

    std::vector<::api::HelloReq> hellos() const {
        std::lock_guard lock(mutex_);
        return hellos_;
    }

    grpc::Status Hello(grpc::ServerContext*, const ::api::HelloReq* request,
                       ::api::HelloRep* reply) override {
        {
            // The lock ends before on_hello runs, so that function may block or call hellos(),
            // which already includes this request.
            std::lock_guard lock(mutex_);
            hellos_.push_back(*request);
        }
        return on_hello(*request, reply);
    }
    grpc::Status Bye(grpc::ServerContext*, const ::api::ByeReq*, ::api::ByeRep*) override {
        // Counted even when bye_status is an error.
        ++byes;
        return bye_status;
    }
    grpc::Status SendMessage(grpc::ServerContext*, const ::api::SendMessageReq* request,
                             ::api::SendMessageRep*) override {
        return on_send_message(*request);
    }
    grpc::Status ResumeOutgoingFile(grpc::ServerContext*, const ::api::ResumeFileReq* request,
                                    ::api::ResumeFileRep*) override {
        return on_resume(*request);
    }

private:
    asio::ip::address address_;
    int port_ = 0;
    std::unique_ptr<grpc::Server> server_;
    mutable std::mutex mutex_;
    std::vector<::api::HelloReq> hellos_;
};

}  // namespace tavirin::service::api::testing
