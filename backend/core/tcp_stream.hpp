#pragma once
// TcpStream: a ByteStream over a connected TCP socket. A peer that leaves the bytes written to
// it unanswered for silent_peer_limit ends the stream (see SilentPeerWatch): a waiting read or
// write, and every later one, fails with asio::error::timed_out. The stream is listed in its
// back end's PeerSockets while it lives, so that the peer's data on its other connections
// counts for it too.

#include <asio/ip/tcp.hpp>
#include <chrono>
#include <memory>

#include "core/byte_stream.hpp"
#include "core/silent_peer_watch.hpp"

namespace tavirin {

// A peer that acknowledges nothing for this long while bytes wait for it is gone: the half
// minute in which the keep-alive notices a vanished peer of an idle connection.
inline constexpr std::chrono::seconds silent_peer_limit{30};

class TcpStream final : public ByteStream {
public:
    // `peers`: the back end's watched sockets, held while the stream lives (none: the peer's
    // other connections do not count).
    TcpStream(asio::ip::tcp::socket socket, std::shared_ptr<PeerSockets> peers,
              std::chrono::milliseconds silence_limit = silent_peer_limit);
    ~TcpStream() override;

    asio::awaitable<IoOutcome> read_some(asio::mutable_buffer buffer) override;
    // Sent with MSG_NOSIGNAL (Asio's own flag on Linux): a reset peer is an error, not SIGPIPE.
    asio::awaitable<IoOutcome> write_some(asio::const_buffer buffer) override;
    std::error_code shutdown_send() override;
    void keep_alive(const KeepAlive& settings) override;
    void read_low_water(std::size_t bytes) override;
    // The kernel's receive queue (SIOCINQ).
    std::optional<std::size_t> bytes_waiting() override;
    // Sent or not, not acknowledged yet (SIOCOUTQ).
    std::optional<std::size_t> bytes_untaken() override;
    bool end_reading() override;
    // From the connection's TCP state: the peer's end (or a reset) moved it out of the states in
    // which it still sends.
    bool peer_ended() override;

    // The watch of silent peers starts with the first write: only a stream that has written
    // nothing may give its socket away.
    asio::ip::tcp::socket& socket() { return socket_; }

private:
    asio::ip::tcp::socket socket_;
    std::shared_ptr<SilentPeerWatch> watch_;
};

}  // namespace tavirin
