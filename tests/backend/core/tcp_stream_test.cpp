#include "core/tcp_stream.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <asio/ip/tcp.hpp>

namespace tavirin {
namespace {

TEST(TcpStream, ShutdownOfTheSendingSideReportsAConnectionThatIsGone) {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    for (const bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset by the peer" : "live");
        asio::ip::tcp::socket client(io);
        client.connect(acceptor.local_endpoint());
        asio::ip::tcp::socket server(io);
        acceptor.accept(server);
        TcpStream ours(std::move(client));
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

}  // namespace
}  // namespace tavirin
