#pragma once
// Notice of IPv4 route, address and link changes from the kernel (rtnetlink), for the
// interface monitor. The socket belongs to the network namespace of the thread that opens
// it. Notices wait in the socket until read, so none is lost while the monitor is busy.

#include <chrono>
#include <optional>

#include "core/result.hpp"

namespace tavirin::net {

class RouteEvents {
public:
    static Result<RouteEvents> open();

    RouteEvents(RouteEvents&& other) noexcept;
    RouteEvents& operator=(RouteEvents&& other) noexcept;
    RouteEvents(const RouteEvents&) = delete;
    RouteEvents& operator=(const RouteEvents&) = delete;
    ~RouteEvents();

    // Sleeps until a notice waits or `wake_fd` turns readable, however long that takes, or
    // at most `limit` when one is given.
    Result<void> wait(int wake_fd, std::optional<std::chrono::milliseconds> limit = {});

    // Reads every notice waiting, without blocking: true when at least one came (an overflow
    // of the socket counts as a change, since notices were lost), false when none did.
    Result<bool> drain();

private:
    explicit RouteEvents(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace tavirin::net
