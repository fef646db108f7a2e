#pragma once
// CallerCheck: the control service answers only processes of the user who runs the program.
//
// Each connection is judged once, when it is accepted: the kernel names the owner of the
// client's end, which must be this process's user. The verdict is kept under the client's
// address and port (the server's end is the same for every connection, but a client may
// connect from any address of 127.0.0.0/8) until a new connection from that end replaces it,
// and every call looks it up before it is routed. Only admitted connections are kept: one
// without an entry is refused. Entries of connections that have gone are dropped now and then.

#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>

namespace tavirin::service::cli {

class CallerCheck {
public:
    // Judges a connection just accepted on `local` from `remote`; a refusal logs one warning
    // line with the client's port. Answers whether it was admitted.
    bool judge(const asio::ip::tcp::endpoint& local, const asio::ip::tcp::endpoint& remote);
    // Whether calls from gRPC's peer text ("ipv4:127.0.0.1:PORT") may run.
    bool admitted(std::string_view peer) const;

private:
    // Drops the entries whose client socket is gone (under the lock).
    void prune(const asio::ip::tcp::endpoint& local);

    mutable std::mutex mutex_;
    // The client ends of admitted connections.
    std::set<asio::ip::tcp::endpoint> admitted_;
    // The size at which gone entries are looked for next.
    std::size_t prune_at_ = 256;
};

// The client's end from gRPC's peer text of a TCP connection ("ipv4:A.B.C.D:PORT").
std::optional<asio::ip::tcp::endpoint> caller_endpoint(std::string_view peer);

}  // namespace tavirin::service::cli
