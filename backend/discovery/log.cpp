#include "discovery/log.hpp"

#include <fmt/format.h>

#include "net/log.hpp"

namespace tavirin::discovery {

// Never destroyed, like the loggers' registry: the tasks that log here may run on while an exit
// handler stops the back end.

std::shared_ptr<spdlog::logger> ping_sweep_log() {
    static const auto* log = new std::shared_ptr<spdlog::logger>(net::logger(ping_sweep_target));
    return *log;
}

std::shared_ptr<spdlog::logger> multicast_log() {
    static const auto* log = new std::shared_ptr<spdlog::logger>(net::logger(multicast_target));
    return *log;
}

std::string io_error_text(std::error_code error) {
    return fmt::format("{} (os error {})", error.message(), error.value());
}

}  // namespace tavirin::discovery
