/*
 * Ties each control connection to the user who owns its client socket and lets calls through by
 * that verdict. judge records or erases the client's endpoint; admitted turns gRPC's peer text
 * back into an endpoint and looks it up. Both share one set under a mutex, and judge must have run
 * for a connection before its calls are checked.
 */
#include "service/cli/caller_check.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>

#include "net/log.hpp"
#include "service/api/peer_address.hpp"
#include "service/cli/cli_service.hpp"
#include "service/cli/socket_owner.hpp"

namespace tavirin::service::cli {

bool CallerCheck::judge(const asio::ip::tcp::endpoint& local,
                        const asio::ip::tcp::endpoint& remote) {
    // The client's end of the connection is the socket whose own end is `remote`.
    const auto owner = tcp_socket_owner(remote, local);
    const bool same_user = owner.ok() && *owner == ::getuid();
    if (!owner.ok()) {
        net::logger(cli_log_target)
            ->warn("refused control connection from port {}: its owner is unknown, {}",
                   remote.port(), owner.error().text());
    } else if (!same_user) {
        net::logger(cli_log_target)
            ->warn("refused control connection from port {}: it belongs to user {}", remote.port(),
                   *owner);
    }
    std::lock_guard lock(mutex_);
    if (!same_user) {
        // An earlier, admitted connection may have used the same address and port; its entry must
        // not let this one in.
        admitted_.erase(remote);
        return false;
    }
    admitted_.insert(remote);
    if (admitted_.size() >= prune_at_) prune(local);
    return true;
}

bool CallerCheck::admitted(std::string_view peer) const {
    const auto caller = caller_endpoint(peer);
    if (!caller) return false;
    std::lock_guard lock(mutex_);
    return admitted_.contains(*caller);
}

void CallerCheck::prune(const asio::ip::tcp::endpoint& local) {
    std::erase_if(admitted_, [&](const asio::ip::tcp::endpoint& client) {
        return !tcp_socket_owner(client, local).ok();
    });
    // Doubling the survivors spaces out the scans as the set grows: 300 left puts the next at 600,
    // while 100 left keeps the floor of 256.
    prune_at_ = std::max<std::size_t>(256, 2 * admitted_.size());
}

std::optional<asio::ip::tcp::endpoint> caller_endpoint(std::string_view peer) {
    if (!peer.starts_with("ipv4:") && !peer.starts_with("ipv6:")) return std::nullopt;
    const auto address = api::caller_address(peer);
    const auto colon = peer.rfind(':');
    const std::string_view digits = peer.substr(colon + 1);
    std::uint16_t port = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (!address || digits.empty() || error != std::errc() ||
        end != digits.data() + digits.size()) {
        return std::nullopt;
    }
    return asio::ip::tcp::endpoint(*address, port);
}

}  // namespace tavirin::service::cli
