#include "service/cli/socket_owner.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "core/ta_error.hpp"
#include "core/unique_fd.hpp"

namespace tavirin::service::cli {

namespace {

void put_address(const asio::ip::address& address, __be32 (&out)[4]) {
    std::memset(out, 0, sizeof(out));
    if (address.is_v4()) {
        const auto bytes = address.to_v4().to_bytes();
        std::memcpy(out, bytes.data(), bytes.size());
    } else {
        const auto bytes = address.to_v6().to_bytes();
        std::memcpy(out, bytes.data(), bytes.size());
    }
}

// The owner of the one socket with these ends, when it is open in `state`.
Result<uid_t> owner_of(const asio::ip::tcp::endpoint& local, const asio::ip::tcp::endpoint& remote,
                       std::uint8_t state) {
    if (local.address().is_v4() != remote.address().is_v4()) {
        return TaError::other("socket ends of different address families");
    }
    UniqueFd diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (diag.get() < 0) return error_from_errno(errno);
    // The kernel answers at once; the limit only guards against a reply that never comes.
    const timeval limit{.tv_sec = 1, .tv_usec = 0};
    ::setsockopt(diag.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));

    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } query{};
    query.header.nlmsg_len = sizeof(query);
    query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // Without NLM_F_DUMP the kernel looks up the one socket with exactly these four ends.
    query.header.nlmsg_flags = NLM_F_REQUEST;
    query.request.sdiag_family = local.address().is_v4() ? AF_INET : AF_INET6;
    query.request.sdiag_protocol = IPPROTO_TCP;
    query.request.idiag_states = ~0U;
    query.request.id.idiag_sport = htons(local.port());
    query.request.id.idiag_dport = htons(remote.port());
    put_address(local.address(), query.request.id.idiag_src);
    put_address(remote.address(), query.request.id.idiag_dst);
    query.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    query.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(diag.get(), &query, sizeof(query), 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof(kernel)) < 0) {
        return error_from_errno(errno);
    }

    alignas(nlmsghdr) std::array<char, 8192> reply;
    const ssize_t n = ::recv(diag.get(), reply.data(), reply.size(), 0);
    if (n < 0) return error_from_errno(errno);
    auto* message = reinterpret_cast<nlmsghdr*>(reply.data());
    int left = static_cast<int>(n);
    for (; NLMSG_OK(message, left); message = NLMSG_NEXT(message, left)) {
        if (message->nlmsg_type == NLMSG_ERROR) {
            const auto* failure = static_cast<const nlmsgerr*>(NLMSG_DATA(message));
            return error_from_errno(failure->error < 0 ? -failure->error : EPROTO);
        }
        if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
        if (message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) break;
        const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
        // A closed end lingers as a time-wait entry that reports user 0, and an orphaned one
        // belongs to nobody: only an open socket has an owner.
        if (found->idiag_state != state || found->idiag_inode == 0) {
            return TaError::other("the socket is no longer open");
        }
        return static_cast<uid_t>(found->idiag_uid);
    }
    return TaError::other("no socket diagnostics answer");
}

}  // namespace

Result<uid_t> tcp_socket_owner(const asio::ip::tcp::endpoint& local,
                               const asio::ip::tcp::endpoint& remote) {
    return owner_of(local, remote, TCP_ESTABLISHED);
}

Result<uid_t> tcp_listener_owner(const asio::ip::tcp::endpoint& local) {
    // The kernel's lookup of one socket finds a listener when no connection has these ends; a
    // listener's remote end is all zeros.
    const asio::ip::tcp::endpoint nowhere(local.address().is_v4()
                                              ? asio::ip::address(asio::ip::address_v4::any())
                                              : asio::ip::address(asio::ip::address_v6::any()),
                                          0);
    return owner_of(local, nowhere, TCP_LISTEN);
}

}  // namespace tavirin::service::cli
