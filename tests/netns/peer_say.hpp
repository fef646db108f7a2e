#pragma once
// backend_host's client mode: acts as a peer of the gRPC peer service towards one back end
// (Hello, so that it lists this device as a peer, then one text), for tests that need a change
// in the back end's persisted data without its control service.

#include <string>

namespace tavirin::netns {

// 0 when both calls succeeded; otherwise the reason on standard error and 1.
int peer_say(const std::string& address, const std::string& text);

}  // namespace tavirin::netns
