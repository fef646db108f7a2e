#pragma once
// Notice of IPv4 route and address changes from the kernel (rtnetlink), for the default-route
// monitor. The socket belongs to the network namespace of the thread that opens it.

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

    // Reads every notice waiting, without blocking: true when at least one came (an overflow
    // of the socket counts as a change, since notices were lost), false when none did.
    Result<bool> drain();

private:
    explicit RouteEvents(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace tavirin::net
