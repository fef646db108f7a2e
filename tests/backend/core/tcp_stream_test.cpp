#include "core/tcp_stream.hpp"

#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/stream.hpp"
#include "netns/netns.hpp"
#include "support/self_child.hpp"

namespace tavirin {
namespace {

using namespace std::chrono_literals;

// Short, so that a silence shows within seconds.
constexpr std::chrono::milliseconds short_limit = 500ms;

TEST(TcpStream, ShutdownOfTheSendingSideReportsAConnectionThatIsGone) {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    for (const bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset by the peer" : "live");
        asio::ip::tcp::socket client(io);
        client.connect(acceptor.local_endpoint());
        asio::ip::tcp::socket server(io);
        acceptor.accept(server);
        TcpStream ours(std::move(client), nullptr);
        if (reset) {
            // A close without lingering sends a reset.
            server.set_option(asio::socket_base::linger(true, 0));
            server.close();
            pollfd gone{ours.socket().native_handle(), POLLIN, 0};
            ASSERT_EQ(::poll(&gone, 1, 10'000), 1);
        }
        EXPECT_EQ(static_cast<bool>(ours.shutdown_send()), reset);
    }
}

// The receiver reads nothing for longer than the limit: its window stays shut and the
// sender's kernel probes it ever more rarely, each probe answered. The sender's last
// acknowledgement grows far older than the limit, yet its peer is alive: the connection lives
// on, and every byte arrives once the receiver reads again.
TEST(TcpStream, APeerThatKeepsItsWindowShutButAnswersIsNotSilent) {
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    // Small buffers: the window shuts after a few writes.
    constexpr int buffer_size = 16 * 1024;
    asio::ip::tcp::acceptor acceptor(io);
    const asio::ip::tcp::endpoint local{asio::ip::make_address("127.0.0.1"), 0};
    acceptor.open(local.protocol());
    acceptor.set_option(asio::socket_base::receive_buffer_size(buffer_size));
    acceptor.bind(local);
    acceptor.listen();
    asio::ip::tcp::socket client(io);
    client.open(local.protocol());
    client.set_option(asio::socket_base::send_buffer_size(buffer_size));
    client.connect(acceptor.local_endpoint());
    asio::ip::tcp::socket receiver(io);
    acceptor.accept(receiver);
    auto sender = std::make_shared<TcpStream>(std::move(client), nullptr, short_limit);
    const int sender_fd = sender->socket().native_handle();

    const std::vector<char> bytes(1 << 20, 'x');
    std::promise<std::error_code> sent;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            StreamWriter writer(sender);
            sent.set_value(co_await writer.write_all(asio::buffer(bytes)));
        },
        asio::detached);
    std::thread runner([&] { io.run(); });

    // Until a watch that judged by the last acknowledgement alone would have ended the
    // connection twice over: the limit, a look's interval and the second look's second.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    auto last_ack_age = [&] {
        tcp_info info{};
        socklen_t length = sizeof info;
        if (::getsockopt(sender_fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return 0ms;
        return std::chrono::milliseconds(info.tcpi_last_ack_recv);
    };
    while (last_ack_age() < 5 * short_limit && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_GE(last_ack_age(), 5 * short_limit) << "the window never stayed shut that long";
    int queued = 0;
    ASSERT_EQ(::ioctl(sender_fd, SIOCOUTQ, &queued), 0);
    EXPECT_GT(queued, 0) << "bytes must wait all the while";

    std::vector<char> received(bytes.size());
    std::error_code read_error;
    asio::read(receiver, asio::buffer(received), read_error);
    EXPECT_FALSE(read_error) << read_error.message();
    EXPECT_TRUE(received == bytes) << "the bytes that arrived differ";
    auto outcome = sent.get_future();
    ASSERT_EQ(outcome.wait_for(20s), std::future_status::ready);
    EXPECT_FALSE(outcome.get());
    work.reset();
    runner.join();
}

// What the exit handler below closes; outside any object that exit() destroys.
std::vector<std::shared_ptr<TcpStream>>* streams_at_exit = nullptr;

extern "C" void close_streams_at_exit() {
    streams_at_exit->clear();
    test_support::child_report("closed at exit");
}

// exit() destroys every static built after a handler was registered before it runs that
// handler. The window registers the back end's stop so before the first connection, and the
// stop closes the streams that are still open: each must still find the list of watched sockets
// it leaves.
TEST(TcpStreamChild, DISABLED_ClosesItsStreamsInAnExitHandler) {
    if (!test_support::is_self_child()) GTEST_SKIP() << "runs only as the child of another test";
    ASSERT_EQ(std::atexit(&close_streams_at_exit), 0);
    // exit() leaves the locals alone: the context outlives the handler.
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    streams_at_exit = new std::vector<std::shared_ptr<TcpStream>>;
    {
        auto peers = std::make_shared<PeerSockets>();
        for (int i = 0; i < 3; ++i) {
            asio::ip::tcp::socket client(io);
            client.connect(acceptor.local_endpoint());
            asio::ip::tcp::socket server(io);
            acceptor.accept(server);
            streams_at_exit->push_back(std::make_shared<TcpStream>(std::move(client), peers));
            streams_at_exit->push_back(std::make_shared<TcpStream>(std::move(server), peers));
        }
    }  // as when the back end has let go of it: only the streams hold the list now
    std::exit(0);
}

TEST(TcpStreamAtExit, StreamsClosedByAnExitHandlerRegisteredBeforeTheFirstConnection) {
    test_support::SelfChild child("TcpStreamChild.DISABLED_ClosesItsStreamsInAnExitHandler");
    ASSERT_TRUE(child.started());
    EXPECT_TRUE(child.wait_for_line("closed at exit", std::chrono::seconds(30)));
    EXPECT_EQ(child.finish(), 0);
}

class SilentPeer : public netns::NetnsTest {
protected:
    SilentPeer() : NetnsTest(1) {}
};

// Every packet is lost once the connection stands, as when a peer loses power or moves to
// another address: each end, the one that dialled and the one that accepted, has written bytes
// that are never acknowledged, and each fails with a timeout within the limit and a little,
// not after the kernel's quarter of an hour of retries.
TEST_F(SilentPeer, BothEndsOfAConnectionWhoseBytesGoUnansweredTimeOut) {
    device(0).run([&] {
        asio::io_context io;
        asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
        asio::ip::tcp::socket client(io);
        client.connect(acceptor.local_endpoint());
        asio::ip::tcp::socket server(io);
        acceptor.accept(server);
        const auto lost = device(0).exec({"tc", "qdisc", "add", "dev", "lo", "root", "blackhole"});
        ASSERT_TRUE(lost.ok()) << lost.output;

        std::vector<std::error_code> ends;
        for (auto* socket : {&client, &server}) {
            auto stream = std::make_shared<TcpStream>(std::move(*socket), nullptr, short_limit);
            asio::co_spawn(
                io,
                [stream, &ends]() -> asio::awaitable<void> {
                    const std::array<char, 5> hello{'h', 'e', 'l', 'l', 'o'};
                    auto [write_error, written] = co_await stream->write_some(asio::buffer(hello));
                    if (write_error) {
                        ends.push_back(write_error);
                        co_return;
                    }
                    std::array<char, 16> in{};
                    auto [read_error, read] = co_await stream->read_some(asio::buffer(in));
                    ends.push_back(read_error);
                },
                asio::detached);
        }
        // Returns once both ends have failed, or at the deadline with their reads waiting.
        io.run_for(30s);
        ASSERT_EQ(ends.size(), 2u) << "a connection outlived its silent peer";
        for (const auto& end : ends) EXPECT_EQ(end, asio::error::timed_out) << end.message();
    });
}

// The answers to what one connection sent are lost (as when they wait behind many seconds of
// the peer's bytes queued on a shaped link) while the same peer's data keeps arriving on
// another connection: the peer is alive, and the connection lives on. With nothing arriving on
// either, it ends as a silent peer's does.
TEST_F(SilentPeer, APeerWhoseDataKeepsArrivingOnAnotherConnectionIsNotSilent) {
    for (const bool data_arrives : {true, false}) {
        SCOPED_TRACE(data_arrives ? "data arrives on the other connection" : "nothing arrives");
        device(0).run([&] {
            asio::io_context io;
            asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
            auto connect = [&] {
                asio::ip::tcp::socket client(io);
                client.connect(acceptor.local_endpoint());
                asio::ip::tcp::socket server(io);
                acceptor.accept(server);
                return std::pair{std::move(client), std::move(server)};
            };
            auto [control_client, control_server] = connect();
            auto [data_client, data_server] = connect();
            const std::string port = std::to_string(control_client.local_endpoint().port());
            for (const std::vector<std::string>& rule :
                 {std::vector<std::string>{"nft", "add", "table", "inet", "answers"},
                  {"nft", "add", "chain", "inet", "answers", "out",
                   "{ type filter hook output priority 0 ; }"},
                  {"nft", "add", "rule", "inet", "answers", "out", "tcp", "dport", port, "drop"}}) {
                const auto added = device(0).exec(rule);
                ASSERT_TRUE(added.ok()) << added.output;
            }
            auto peers = std::make_shared<PeerSockets>();
            auto control =
                std::make_shared<TcpStream>(std::move(control_client), peers, short_limit);
            auto data = std::make_shared<TcpStream>(std::move(data_client), peers, short_limit);
            const int control_fd = control->socket().native_handle();

            std::optional<std::error_code> ended;
            asio::co_spawn(
                io,
                [control, &ended]() -> asio::awaitable<void> {
                    const std::array<char, 5> hello{'h', 'e', 'l', 'l', 'o'};
                    auto [write_error, written] = co_await control->write_some(asio::buffer(hello));
                    if (write_error) {
                        ended = write_error;
                        co_return;
                    }
                    std::array<char, 16> in{};
                    auto [read_error, read] = co_await control->read_some(asio::buffer(in));
                    ended = read_error;
                },
                asio::detached);
            asio::steady_timer tick(io);
            std::function<void()> send_data = [&] {
                if (data_arrives) asio::write(data_server, asio::buffer("x", 1));
                tick.expires_after(50ms);
                tick.async_wait([&](const std::error_code& error) {
                    if (!error) send_data();
                });
            };
            send_data();
            // Until the control connection's bytes have gone unanswered for twice as long as a
            // silence takes to end it (the limit, and the second look's second).
            auto unanswered = [&] {
                tcp_info info{};
                socklen_t length = sizeof info;
                if (::getsockopt(control_fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0)
                    return 0ms;
                return std::chrono::milliseconds(info.tcpi_last_ack_recv);
            };
            const auto deadline = std::chrono::steady_clock::now() + 20s;
            while (!ended && unanswered() < 2 * (short_limit + 1000ms) &&
                   std::chrono::steady_clock::now() < deadline) {
                io.run_for(20ms);
            }
            if (!ended) {
                EXPECT_GE(unanswered(), 2 * (short_limit + 1000ms)) << "answers came";
            }
            EXPECT_EQ(ended.has_value(), !data_arrives);
            if (ended) {
                EXPECT_EQ(*ended, asio::error::timed_out) << ended->message();
            }
            (void)device(0).exec({"nft", "delete", "table", "inet", "answers"});
        });
    }
}

}  // namespace
}  // namespace tavirin
