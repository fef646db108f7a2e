// Only processes of the user who runs the program may call the control service.

#include "service/cli/caller_check.hpp"

#include <grpcpp/create_channel_posix.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <asio/connect.hpp>
#include <cstring>
#include <vector>

#include "backend/service/api/log_capture.hpp"
#include "cli_fixture.hpp"
#include "service/cli/cli_route.hpp"
#include "service/cli/socket_owner.hpp"
#include "support/open_descriptors.hpp"
#include "support/socket_end.hpp"

namespace tavirin::service::cli {
namespace {

using testing::CliTest;

// One byte and room for one descriptor, as a message of a Unix socket; nothing is allocated,
// so a forked child may use it too.
struct OneDescriptor {
    char byte = 0;
    iovec data{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};

    OneDescriptor() {
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof(control);
    }
    OneDescriptor(const OneDescriptor&) = delete;
    OneDescriptor& operator=(const OneDescriptor&) = delete;
};

// TCP sockets made by a child process that first became `uid`, handed back to this process
// (as many as came; -1 entries never).
std::vector<int> sockets_made_by(uid_t uid, int count = 1) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return {};
    const pid_t child = ::fork();
    if (child == 0) {
        // Only async-signal-safe calls here: the parent has threads.
        if (::setresuid(uid, uid, uid) != 0) ::_exit(1);
        for (int i = 0; i < count; ++i) {
            const int made = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (made < 0) ::_exit(1);
            OneDescriptor carrier;
            msghdr& message = carrier.message;
            cmsghdr* rights = CMSG_FIRSTHDR(&message);
            rights->cmsg_level = SOL_SOCKET;
            rights->cmsg_type = SCM_RIGHTS;
            rights->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(rights), &made, sizeof(int));
            if (::sendmsg(pair[1], &message, 0) != 1) ::_exit(1);
            ::close(made);
        }
        ::_exit(0);
    }
    ::close(pair[1]);
    std::vector<int> received;
    for (int i = 0; i < count; ++i) {
        OneDescriptor carrier;
        msghdr& message = carrier.message;
        if (::recvmsg(pair[0], &message, 0) != 1) break;
        cmsghdr* rights = CMSG_FIRSTHDR(&message);
        if (!rights || rights->cmsg_type != SCM_RIGHTS) break;
        int fd = -1;
        std::memcpy(&fd, CMSG_DATA(rights), sizeof(int));
        received.push_back(fd);
    }
    ::close(pair[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return received;
}

int socket_made_by(uid_t uid) {
    const auto made = sockets_made_by(uid);
    return made.empty() ? -1 : made.front();
}

uid_t nobody_uid() {
    const passwd* nobody = ::getpwnam("nobody");
    return nobody ? nobody->pw_uid : 65534;
}

bool connect_to_control(int fd, std::uint16_t port) {
    sockaddr_in server_address{};
    server_address.sin_family = AF_INET;
    server_address.sin_port = htons(port);
    server_address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd, reinterpret_cast<sockaddr*>(&server_address), sizeof(server_address)) == 0;
}

TEST_F(CliTest, ACallerOfAnotherUserGetsPermissionDenied) {
    if (::geteuid() != 0) GTEST_SKIP() << "switching to another user needs root";
    api::testing::LogCapture log;
    const int fd = socket_made_by(nobody_uid());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(connect_to_control(fd, server->port()));
    sockaddr_in client_address{};
    socklen_t length = sizeof(client_address);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&client_address), &length), 0);
    const auto client_port = ntohs(client_address.sin_port);

    auto foreign = ::cli::Cli::NewStub(grpc::CreateInsecureChannelFromFd("", fd));
    auto intrude = [&] { return testing::set_name(*foreign, "intruder"); };
    const auto status = intrude();
    EXPECT_EQ(status.error_code(), grpc::StatusCode::PERMISSION_DENIED);
    EXPECT_EQ(status.error_message(), caller_refused_text);
    // Then the server ends the connection: later calls find it gone.
    EXPECT_TRUE(testing::wait_until(
        [&] { return intrude().error_code() == grpc::StatusCode::UNAVAILABLE; }));
    EXPECT_EQ(storage->name(), "");
    EXPECT_EQ(log.count("refused control connection from port " + std::to_string(client_port)), 1u);

    // This user's own calls pass.
    EXPECT_TRUE(testing::set_name(*stub, "owner").ok());
    EXPECT_EQ(storage->name(), "owner");
}

// Another user who opens many control connections gets each refused and shut; the owner's
// calls answer throughout, and the server keeps none of those connections.
TEST_F(CliTest, ConnectionsOfAnotherUserAreShutWhileTheOwnerIsServed) {
    if (::geteuid() != 0) GTEST_SKIP() << "switching to another user needs root";
    api::testing::LogCapture log;
    const std::size_t before = test_support::open_descriptors();
    const std::vector<int> foreign = sockets_made_by(nobody_uid(), 300);
    ASSERT_EQ(foreign.size(), 300u);
    auto owner_call = [&](const std::string& name) { return testing::set_name(*stub, name).ok(); };
    for (std::size_t i = 0; i < foreign.size(); ++i) {
        ASSERT_TRUE(connect_to_control(foreign[i], server->port()));
        if (i % 100 == 50) {
            EXPECT_TRUE(owner_call("owner " + std::to_string(i)));
        }
    }
    EXPECT_TRUE(owner_call("owner"));
    EXPECT_EQ(storage->name(), "owner");
    // Every one of them ended by the server while their client still holds it open.
    EXPECT_TRUE(testing::wait_until([&] {
        return std::all_of(foreign.begin(), foreign.end(), test_support::ended_by_other_end);
    }));
    // Ours: the 300 client ends and the owner's channel; the server's side of them is gone.
    EXPECT_TRUE(testing::wait_until([&] {
        return test_support::open_descriptors() <= before + 300 + 4;
    })) << test_support::open_descriptors() - before;
    for (const int fd : foreign) ::close(fd);
    EXPECT_TRUE(owner_call("owner again"));
}

TEST(SocketOwner, OpenConnectionsHaveTheirOwnerAndGoneOnesNone) {
    asio::io_context context;
    asio::ip::tcp::acceptor acceptor(context, {asio::ip::address_v4::loopback(), 0});
    asio::ip::tcp::socket client(context);
    client.connect(acceptor.local_endpoint());
    asio::ip::tcp::socket accepted = acceptor.accept();
    const auto server_end = accepted.local_endpoint();
    const auto client_end = accepted.remote_endpoint();

    const auto owner = tcp_socket_owner(client_end, server_end);
    ASSERT_TRUE(owner.ok()) << owner.error().text();
    EXPECT_EQ(*owner, ::getuid());

    CallerCheck check;
    EXPECT_TRUE(check.judge(server_end, client_end));
    const std::string port = std::to_string(client_end.port());
    EXPECT_TRUE(check.admitted("ipv4:127.0.0.1:" + port));
    EXPECT_FALSE(check.admitted("ipv4:127.0.0.1:" + std::to_string(client_end.port() + 1)));
    // The same port from another loopback address is another connection.
    EXPECT_FALSE(check.admitted("ipv4:127.0.0.2:" + port));

    client.close();
    EXPECT_FALSE(tcp_socket_owner(client_end, server_end).ok());
    // A connection that is gone by the time it is judged is refused, and so are its calls.
    EXPECT_FALSE(check.judge(server_end, client_end));
    EXPECT_FALSE(check.admitted("ipv4:127.0.0.1:" + port));
}

TEST(CallerCheck, EntriesOfGoneConnectionsAreDropped) {
    asio::io_context context;
    asio::ip::tcp::acceptor acceptor(context, {asio::ip::address_v4::loopback(), 0});
    CallerCheck check;
    const auto peer_text = [](const asio::ip::tcp::endpoint& end) {
        return "ipv4:127.0.0.1:" + std::to_string(end.port());
    };
    std::vector<asio::ip::tcp::endpoint> clients;
    // Far more connections than the check keeps before it looks for gone ones.
    for (int i = 0; i < 300; ++i) {
        asio::ip::tcp::socket client(context);
        client.connect(acceptor.local_endpoint());
        asio::ip::tcp::socket accepted = acceptor.accept();
        ASSERT_TRUE(check.judge(accepted.local_endpoint(), accepted.remote_endpoint()));
        clients.push_back(accepted.remote_endpoint());
    }
    // The first connection went long before the check looked; unless the system gave its port
    // out again, its entry is gone.
    if (std::count(clients.begin(), clients.end(), clients.front()) == 1) {
        EXPECT_FALSE(check.admitted(peer_text(clients.front())));
    }
}

TEST(CallerEndpoint, FromGrpcPeerText) {
    const auto at = [](const char* address, std::uint16_t port) {
        return std::optional(asio::ip::tcp::endpoint(asio::ip::make_address(address), port));
    };
    EXPECT_EQ(caller_endpoint("ipv4:127.0.0.1:5123"), at("127.0.0.1", 5123));
    EXPECT_EQ(caller_endpoint("ipv4:127.0.0.2:5123"), at("127.0.0.2", 5123));
    EXPECT_EQ(caller_endpoint("ipv6:[::1]:80"), at("::1", 80));
    EXPECT_EQ(caller_endpoint("ipv4:127.0.0.1:"), std::nullopt);
    EXPECT_EQ(caller_endpoint("ipv4:127.0.0.1:99999"), std::nullopt);
    EXPECT_EQ(caller_endpoint("fd:7"), std::nullopt);
    EXPECT_EQ(caller_endpoint("unix"), std::nullopt);
}

}  // namespace
}  // namespace tavirin::service::cli
