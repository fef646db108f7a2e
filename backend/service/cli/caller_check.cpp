#include "service/cli/caller_check.hpp"

#include <unistd.h>

#include <charconv>

#include "net/log.hpp"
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
    verdicts_[remote.port()] = same_user;
    return same_user;
}

bool CallerCheck::admitted(std::string_view peer) const {
    const auto port = caller_port(peer);
    if (!port) return false;
    std::lock_guard lock(mutex_);
    const auto verdict = verdicts_.find(*port);
    return verdict != verdicts_.end() && verdict->second;
}

std::optional<std::uint16_t> caller_port(std::string_view peer) {
    if (!peer.starts_with("ipv4:") && !peer.starts_with("ipv6:")) return std::nullopt;
    const auto colon = peer.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view digits = peer.substr(colon + 1);
    std::uint16_t port = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (error != std::errc() || end != digits.data() + digits.size() || digits.empty()) {
        return std::nullopt;
    }
    return port;
}

}  // namespace tavirin::service::cli
