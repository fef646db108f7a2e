#pragma once
// Reading a test's raw connection: exactly so many bytes, or nothing, by a deadline.

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <string>

namespace tavirin::test_support {

// Reads exactly `n` bytes of `fd` into `out` before `end`. False when the deadline passes or the
// other end closes or fails first.
inline bool recv_exactly(int fd, std::size_t n, std::chrono::steady_clock::time_point end,
                         std::string& out) {
    out.resize(n);
    for (std::size_t got = 0; got < n;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        pollfd ready{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
            return false;
        }
        const auto r = ::recv(fd, out.data() + got, n - got, 0);
        if (r <= 0) return false;
        got += static_cast<std::size_t>(r);
    }
    return true;
}

}  // namespace tavirin::test_support
