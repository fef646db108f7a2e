#include "api2/log.hpp"

#include "net/log.hpp"

namespace tavirin::api2 {

spdlog::logger& log() {
    // The same object for the life of the process; kept here so that no line looks it up. A
    // plain pointer, never destroyed (the loggers' registry keeps the logger): a connection
    // that ends in a stop run from an exit handler still logs.
    static spdlog::logger* const logger = net::logger("tavirin::api2").get();
    return *logger;
}

}  // namespace tavirin::api2
