#pragma once
// The owner of a TCP socket on this machine, asked of the kernel through socket diagnostics
// (NETLINK_SOCK_DIAG) in the network namespace of the calling thread: the user id of the socket
// whose own end is `local` and whose remote end is `remote`, or of the listener on `local`.

#include <sys/types.h>

#include <asio/ip/tcp.hpp>

#include "core/result.hpp"

namespace tavirin::service::cli {

// An error when no such socket is open (any more) or the kernel cannot be asked.
Result<uid_t> tcp_socket_owner(const asio::ip::tcp::endpoint& local,
                               const asio::ip::tcp::endpoint& remote);
// The listener that a connection to `local` would reach (one bound to that address or to the
// wildcard address). An error when none listens.
Result<uid_t> tcp_listener_owner(const asio::ip::tcp::endpoint& local);

}  // namespace tavirin::service::cli
