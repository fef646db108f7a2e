#pragma once
// StartRetry: how a round's task meets a start that fails (an address taken by another program
// for a while, or not there yet): it tries again every `interval` for as long as the round
// lasts, reporting the first failure and then at most one line a minute (RepeatThrottle).
// The listener, the multicast receiver and the announcer of a round share this pace.

#include <chrono>

namespace tavirin::net {

struct StartRetry {
    std::chrono::steady_clock::duration interval = std::chrono::seconds(1);
};

}  // namespace tavirin::net
