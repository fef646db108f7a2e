/*
 * Wraps an ICMP socket's file descriptor and turns the errno of a failed system call into an error
 * code. The factory creates and binds the socket, which still blocks until it is made
 * non-blocking, so a caller that must not wait does that before its first read.
 */
#include "discovery/icmp_socket.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace tavirin::discovery {
namespace {

std::error_code last_error() {
    return {errno, std::system_category()};
}

}  // namespace

std::unique_ptr<SystemIcmpSocket> SystemIcmpSocket::open(IcmpSocketKind kind,
                                                         std::error_code& error) {
    int type = kind == IcmpSocketKind::Raw ? SOCK_RAW : SOCK_DGRAM;
    int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd < 0) {
        error = last_error();
        return nullptr;
    }
    // Owns fd from here on, so a failed bind closes it on return.
    std::unique_ptr<SystemIcmpSocket> socket(new SystemIcmpSocket(fd, kind));
    sockaddr_in any{};
    any.sin_family = AF_INET;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
        // Read before the return destroys the socket, since close may change errno.
        error = last_error();
        return nullptr;
    }
    error = {};
    return socket;
}

SystemIcmpSocket::~SystemIcmpSocket() {
    ::close(fd_);
}

std::error_code SystemIcmpSocket::set_non_blocking() {
    // The current flags are fetched first so that setting O_NONBLOCK keeps the others.
    int flags = ::fcntl(fd_, F_GETFL);
    if (flags < 0 || ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) != 0) return last_error();
    return {};
}

std::error_code SystemIcmpSocket::send_to(std::span<const std::uint8_t> message,
                                          asio::ip::address_v4 destination) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    // to_uint gives host byte order, while the socket address needs network order.
    to.sin_addr.s_addr = htonl(destination.to_uint());
    auto sent = ::sendto(fd_, message.data(), message.size(), MSG_NOSIGNAL,
                         reinterpret_cast<const sockaddr*>(&to), sizeof to);
    return sent < 0 ? last_error() : std::error_code{};
}

std::error_code SystemIcmpSocket::receive(std::span<std::uint8_t> buffer, std::size_t& length,
                                          asio::ip::address_v4& sender) {
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    auto got = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from),
                          &from_len);
    // On failure length and sender keep their old values; a packet of zero bytes is a success.
    if (got < 0) return last_error();
    length = static_cast<std::size_t>(got);
    sender = asio::ip::address_v4(ntohl(from.sin_addr.s_addr));
    return {};
}

}  // namespace tavirin::discovery
