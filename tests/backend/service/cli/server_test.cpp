// backend_server: binding, the graceful stop with its bound, and the stop message it always
// sends at its end.

#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>

#include "async/task.hpp"
#include "backend/service/api/log_capture.hpp"
#include "cli_fixture.hpp"
#include "service/cli/backend_server.hpp"

namespace tavirin::service::cli {
namespace {

using testing::RawCall;

// A port that was free a moment ago.
std::uint16_t free_port() {
    asio::io_context context;
    asio::ip::tcp::acceptor probe(context, {asio::ip::address_v4::loopback(), 0});
    return probe.local_endpoint().port();
}

struct Backend {
    Backend() { storage->set_settings_loaded(true); }
    ~Backend() {
        terminate.fire();
        runtime.shutdown();
    }
    async::Task<void> start(std::uint16_t port) {
        return async::spawn(runtime.handle(), backend_server(shutdown, storage, port));
    }

    async::Runtime runtime{async::RuntimeOptions{.workers = 4}};
    std::shared_ptr<fakes::FakeOs> os = std::make_shared<fakes::FakeOs>();
    async::Signal terminate;
    std::shared_ptr<Storage> storage = std::make_shared<Storage>(terminate, os);
    async::Broadcast<std::monostate> shutdown{1};
    async::Broadcast<std::monostate>::Receiver stopped = shutdown.subscribe();
};

TEST(BackendServer, ServesUntilTerminatedThenSendsTheStopMessage) {
    api::testing::LogCapture log;
    Backend backend;
    const auto port = free_port();
    auto server = backend.start(port);
    auto stub = ::cli::Cli::NewStub(testing::control_channel(port));
    grpc::GenericStub generic(testing::control_channel(port));
    // The first call may come before the listener is up; the channel waits for it.
    grpc::ClientContext context;
    context.set_wait_for_ready(true);
    context.set_deadline(testing::soon());
    ::cli::SetNameReq request;
    request.set_name("up");
    ::cli::SetNameRep reply;
    ASSERT_TRUE(stub->SetName(&context, request, &reply).ok());

    RawCall stream(generic, "/cli.Cli/NameStateFlow");
    ASSERT_TRUE(stream.write(""));
    ASSERT_TRUE(stream.writes_done());
    ASSERT_TRUE(stream.read());

    backend.terminate.fire();
    EXPECT_EQ(stream.read(), std::nullopt);
    EXPECT_TRUE(stream.finish().ok());
    EXPECT_TRUE(server.wait().ok());
    EXPECT_TRUE(backend.stopped.try_recv().ok());

    const auto lines = log.lines();
    const auto at = [&](const std::string& text) {
        return std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.find(text) != std::string::npos;
        });
    };
    EXPECT_NE(at("listen 127.0.0.1 on port " + std::to_string(port)), lines.end());
    ASSERT_NE(at("backend server received terminate signal"), lines.end());
    ASSERT_NE(at("backend server stopped"), lines.end());
    EXPECT_LT(at("backend server received terminate signal"), at("backend server stopped"));
}

TEST(BackendServer, APortInUseStopsTheBackEnd) {
    api::testing::LogCapture log;
    Backend first;
    Backend second;
    const auto port = free_port();
    auto serving = first.start(port);
    auto stub = ::cli::Cli::NewStub(testing::control_channel(port));
    grpc::ClientContext context;
    context.set_wait_for_ready(true);
    context.set_deadline(testing::soon());
    voc::Bool reply;
    ASSERT_TRUE(stub->ConfirmIncomingFileRemoval(&context, voc::None(), &reply).ok());

    EXPECT_TRUE(second.start(port).wait().ok());
    EXPECT_TRUE(second.stopped.try_recv().ok());
    EXPECT_EQ(log.count("error [tavirin] backend server stopped, "), 1u);
    EXPECT_EQ(log.count("Address already in use (os error 98)"), 1u)
        << ::testing::PrintToString(log.lines());
    // The first instance still serves.
    grpc::ClientContext again;
    again.set_deadline(testing::soon());
    EXPECT_TRUE(stub->ConfirmIncomingFileRemoval(&again, voc::None(), &reply).ok());
    first.terminate.fire();
    EXPECT_TRUE(serving.wait().ok());
}

TEST(BackendServer, ACallThatNeverEndsHoldsTheStopOnlyForTheGracePeriod) {
    Backend backend;
    const auto port = free_port();
    auto server = backend.start(port);
    grpc::GenericStub generic(testing::control_channel(port));
    // The request body never ends, so the handler never runs and the call stays open.
    RawCall held(generic, "/cli.Cli/SetName", std::chrono::seconds(60));
    ASSERT_TRUE(held.write(""));
    // A call on the same connection that completes: the held one reached the server before it.
    ASSERT_TRUE(testing::raw_unary(generic, "/cli.Cli/ConfirmIncomingFileRemoval", "").status.ok());

    const auto begin = std::chrono::steady_clock::now();
    backend.terminate.fire();
    EXPECT_TRUE(server.wait().ok());
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));
    EXPECT_TRUE(backend.stopped.try_recv().ok());
    EXPECT_FALSE(held.finish().ok());
}

}  // namespace
}  // namespace tavirin::service::cli
