#pragma once
// A Storage over the fake platform with the control server on a free loopback port, and the
// clients that speak to it: the generated stub and a generic one for raw paths and bytes.

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "async/runtime.hpp"
#include "backend/core/fake_os.hpp"
#include "cli.grpc.pb.h"
#include "core/storage.hpp"
#include "service/cli/control_server.hpp"
#include "support/wait.hpp"

namespace tavirin::service::cli::testing {

using test_support::wait_until;

// A channel of its own (no shared subchannel), without proxy, to 127.0.0.1:`port`.
inline std::shared_ptr<grpc::Channel> control_channel(std::uint16_t port) {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    return grpc::CreateCustomChannel("ipv4:127.0.0.1:" + std::to_string(port),
                                     grpc::InsecureChannelCredentials(), args);
}

inline std::chrono::system_clock::time_point soon(
    std::chrono::seconds limit = std::chrono::seconds(10)) {
    return std::chrono::system_clock::now() + limit;
}

// SetName through `stub`, answered within soon().
inline grpc::Status set_name(::cli::Cli::Stub& stub, const std::string& name) {
    grpc::ClientContext context;
    context.set_deadline(soon());
    ::cli::SetNameReq request;
    request.set_name(name);
    ::cli::SetNameRep reply;
    return stub.SetName(&context, request, &reply);
}

// Bytes of a ByteBuffer and back.
std::string buffer_bytes(const grpc::ByteBuffer& buffer);
grpc::ByteBuffer bytes_buffer(const std::string& bytes);

// A unary call through the generic stub: the status and the reply's bytes.
struct RawReply {
    grpc::Status status;
    std::string bytes;
};
RawReply raw_unary(grpc::GenericStub& stub, const std::string& path, const std::string& request);

// One call through the generic stub, step by step: any path, any number of request messages,
// replies read one at a time.
class RawCall {
public:
    RawCall(grpc::GenericStub& stub, const std::string& path,
            std::chrono::seconds limit = std::chrono::seconds(10));
    ~RawCall();
    bool write(const std::string& bytes);
    bool writes_done();
    std::optional<std::string> read();
    grpc::Status finish();
    void cancel() { context_.TryCancel(); }

private:
    bool step();
    grpc::ClientContext context_;
    grpc::CompletionQueue queue_;
    std::unique_ptr<grpc::GenericClientAsyncReaderWriter> call_;
    bool started_ = false;
};

class CliTest : public ::testing::Test {
protected:
    // `peer_port`: where the handlers reach peers of the gRPC peer service.
    explicit CliTest(std::uint16_t peer_port = tavirin::peer_port) {
        storage->set_settings_loaded(true);
        auto service = std::make_shared<const CliService>(CliService{storage, 4096, peer_port});
        server = std::move(ControlServer::start(runtime.handle(), 0, service).value());
        channel = control_channel(server->port());
        stub = ::cli::Cli::NewStub(channel);
        generic = std::make_unique<grpc::GenericStub>(channel);
    }
    ~CliTest() override {
        terminate.fire();
        stop_server();
        runtime.shutdown();
    }

    void stop_server() {
        if (!server) return;
        auto stopped = async::block_on(runtime.handle(), server->stop());
        EXPECT_TRUE(stopped.ok());
        server.reset();
    }

    async::Runtime runtime{async::RuntimeOptions{.workers = 4}};
    std::shared_ptr<fakes::FakeOs> os = std::make_shared<fakes::FakeOs>();
    async::Signal terminate;
    std::shared_ptr<Storage> storage = std::make_shared<Storage>(terminate, os);
    std::unique_ptr<ControlServer> server;
    std::shared_ptr<grpc::Channel> channel;
    std::unique_ptr<::cli::Cli::Stub> stub;
    std::unique_ptr<grpc::GenericStub> generic;
};

}  // namespace tavirin::service::cli::testing
