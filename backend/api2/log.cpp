#include "api2/log.hpp"

#include "net/log.hpp"

namespace tavirin::api2 {

spdlog::logger& log() {
    // The same object for the life of the process; kept here so that no line looks it up.
    static const std::shared_ptr<spdlog::logger> logger = net::logger("tavirin::api2");
    return *logger;
}

}  // namespace tavirin::api2
