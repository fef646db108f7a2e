/*
 * Opens a non-blocking rtnetlink socket, sleeps on it together with a caller's wake descriptor,
 * and empties it on demand. The notices are never parsed: drain only tells whether some came, so
 * the caller has to look up the new state itself. Drain after a wait that finds notices, since
 * poll returns at once while they stay unread.
 */
#include "net/route_events.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>

#include "core/ta_error.hpp"

namespace tavirin::net {

Result<RouteEvents> RouteEvents::open() {
    int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return error_from_errno(errno);
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    // Address changes count too: they move the default interface's inet without touching the
    // default route itself. So do links: taking one down flushes its routes with no route
    // notice.
    local.nl_groups = RTMGRP_IPV4_ROUTE | RTMGRP_IPV4_IFADDR | RTMGRP_LINK;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        // close may overwrite errno, so the bind error is saved first.
        int err = errno;
        ::close(fd);
        return error_from_errno(err);
    }
    return RouteEvents(fd);
}

// The source is left with -1, which its destructor skips, so the descriptor is closed only once.
RouteEvents::RouteEvents(RouteEvents&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

RouteEvents& RouteEvents::operator=(RouteEvents&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

RouteEvents::~RouteEvents() {
    if (fd_ >= 0) ::close(fd_);
}

Result<void> RouteEvents::wait(int wake_fd, std::optional<std::chrono::milliseconds> limit) {
    std::array<pollfd, 2> watched{pollfd{fd_, POLLIN, 0}, pollfd{wake_fd, POLLIN, 0}};
    const int timeout = limit ? static_cast<int>(limit->count()) : -1;
    for (;;) {
        const int ready = ::poll(watched.data(), watched.size(), timeout);
        // A notice, the wake descriptor and a timeout (0) all end here as success; the caller must
        // check which it was.
        if (ready >= 0) return {};
        if (ready < 0 && errno != EINTR) return error_from_errno(errno);
    }
}

Result<bool> RouteEvents::drain() {
    std::array<char, 16384> buffer;
    bool changed = false;
    for (;;) {
        ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n > 0) {
            changed = true;
            continue;
        }
        if (n == 0) return changed;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return changed;
        // This error tells of lost notices, not of a broken socket, so reading goes on until
        // EAGAIN.
        if (errno == ENOBUFS) {
            changed = true;
            continue;
        }
        return error_from_errno(errno);
    }
}

}  // namespace tavirin::net
