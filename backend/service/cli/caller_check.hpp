#pragma once
// CallerCheck: the control service answers only processes of the user who runs the program.
//
// Each connection is judged once, when it is accepted: the kernel names the owner of the
// client's end, which must be this process's user. The verdict is kept under the client's port
// (the only part of the connection's ends that differs between connections to the one
// listener) until a new connection from that port replaces it, and every call looks it up
// before it is routed. A connection without a verdict is refused.

#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

namespace tavirin::service::cli {

class CallerCheck {
public:
    // Judges a connection just accepted on `local` from `remote`; a refusal logs one warning
    // line with the client's port. Answers whether it was admitted.
    bool judge(const asio::ip::tcp::endpoint& local, const asio::ip::tcp::endpoint& remote);
    // Whether calls from gRPC's peer text ("ipv4:127.0.0.1:PORT") may run.
    bool admitted(std::string_view peer) const;

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::uint16_t, bool> verdicts_;
};

// The port of gRPC's peer text of a TCP connection.
std::optional<std::uint16_t> caller_port(std::string_view peer);

}  // namespace tavirin::service::cli
