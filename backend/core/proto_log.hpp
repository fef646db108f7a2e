#pragma once
// Protobuf writes its own warnings and errors (for example a string that is not UTF-8 being
// serialized) to stderr unless told otherwise; the runtime routes them into its logger at
// start-up.

#include <memory>

namespace spdlog {
class logger;
}

namespace tavirin {

// Sends protobuf's log lines to `logger`, or to the process default logger of the moment when
// none is given. Call it once at start-up, before other threads use protobuf.
void route_protobuf_logs(std::shared_ptr<spdlog::logger> logger = nullptr);

}  // namespace tavirin
