// backend_server: binding, the graceful stop with its bound, and the stop message it always
// sends at its end.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <asio/ip/tcp.hpp>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include "async/task.hpp"
#include "backend/service/api/log_capture.hpp"
#include "cli_fixture.hpp"
#include "service/cli/backend_server.hpp"

namespace tavirin::service::cli {
namespace {

using testing::RawCall;
using CliTestOfServer = testing::CliTest;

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
        ListenReport listened = [this](const std::optional<TaError>& failure) {
            std::lock_guard lock(mutex);
            listen_reports.push_back(failure);
        };
        return async::spawn(runtime.handle(),
                            backend_server(shutdown, storage, port, std::move(listened)));
    }
    std::vector<std::optional<TaError>> listened() {
        std::lock_guard lock(mutex);
        return listen_reports;
    }

    async::Runtime runtime{async::RuntimeOptions{.workers = 4}};
    std::shared_ptr<fakes::FakeOs> os = std::make_shared<fakes::FakeOs>();
    async::Signal terminate;
    std::shared_ptr<Storage> storage = std::make_shared<Storage>(terminate, os);
    async::Broadcast<std::monostate> shutdown{1};
    async::Broadcast<std::monostate>::Receiver stopped = shutdown.subscribe();
    std::mutex mutex;
    std::vector<std::optional<TaError>> listen_reports;
};

// Whether a connection to 127.0.0.1:`port` is accepted at the first try.
bool accepts(std::uint16_t port) {
    asio::io_context context;
    asio::ip::tcp::socket socket(context);
    std::error_code error;
    socket.connect({asio::ip::address_v4::loopback(), port}, error);
    return !error;
}

TEST(BackendServer, ServesUntilTerminatedThenSendsTheStopMessage) {
    api::testing::LogCapture log;
    Backend backend;
    const auto port = free_port();
    auto server = backend.start(port);
    // Told as soon as the port accepts.
    ASSERT_TRUE(testing::wait_until([&] { return !backend.listened().empty(); }));
    EXPECT_TRUE(accepts(port));
    auto stub = ::cli::Cli::NewStub(testing::control_channel(port));
    grpc::GenericStub generic(testing::control_channel(port));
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
    EXPECT_EQ(backend.listened(), std::vector<std::optional<TaError>>{std::nullopt});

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
    // The failure names the port, in the log and to the start.
    const std::string failure = "cannot listen on 127.0.0.1:" + std::to_string(port) +
                                ", Address already in use (os error 98)";
    EXPECT_EQ(log.count("error [tavirin] backend server stopped, " + failure), 1u)
        << ::testing::PrintToString(log.lines());
    EXPECT_EQ(second.listened(), std::vector<std::optional<TaError>>{TaError::other(failure)});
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

// The listening socket of this process on 127.0.0.1:`port`, or -1.
int listening_socket_on(std::uint16_t port) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        int listening = 0;
        socklen_t size = sizeof listening;
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || !listening) {
            continue;
        }
        sockaddr_in address{};
        socklen_t length = sizeof address;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
            address.sin_family == AF_INET && ntohs(address.sin_port) == port) {
            return fd;
        }
    }
    return -1;
}

// The accept loop goes on after a failure, but only after a pause, and says so once: here the
// listening socket is shut down under it, so that every accept fails at once (EINVAL), as
// every accept does while the descriptor table is full.
TEST_F(CliTestOfServer, AFailingAcceptPausesAndIsReportedOnce) {
    api::testing::LogCapture log;
    const int fd = listening_socket_on(server->port());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::shutdown(fd, SHUT_RDWR), 0);
    ASSERT_TRUE(testing::wait_until(
        [&] { return log.count("accept failed, Invalid argument (os error 22)") > 0; }));
    // A loop that spins logs the failure again within microseconds; one that pauses and holds
    // its repeats back for a minute says nothing more.
    EXPECT_FALSE(testing::wait_until([&] { return log.count("accept failed") > 1; },
                                     std::chrono::milliseconds(500)));
}

}  // namespace
}  // namespace tavirin::service::cli
