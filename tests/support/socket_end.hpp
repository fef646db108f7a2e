#pragma once
// Whether the other end of a test's connection has ended it, asked without waiting.

#include <sys/socket.h>

#include <cerrno>

namespace tavirin::test_support {

// Whether the other end has ended the connection on `fd`: what it sent is read and dropped.
inline bool ended_by_other_end(int fd) {
    char bytes[4096];
    for (;;) {
        const auto got = ::recv(fd, bytes, sizeof bytes, MSG_DONTWAIT);
        if (got == 0) return true;
        if (got < 0) return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
    }
}

}  // namespace tavirin::test_support
