#pragma once
// bytes_received: what the kernel has received on a TCP socket so far, whoever read it. A
// connection handed to gRPC is read by gRPC alone; this tells, through a duplicate of its
// descriptor, whether its peer still sends.

#include <cstdint>
#include <optional>

namespace tavirin::service::api {

// The bytes received on the TCP socket `fd` since it was opened; none when the socket cannot
// tell (gone, or not TCP).
std::optional<std::uint64_t> bytes_received(int fd);

}  // namespace tavirin::service::api
