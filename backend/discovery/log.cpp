#include "discovery/log.hpp"

#include <fmt/format.h>

#include "net/log.hpp"

namespace tavirin::discovery {

std::shared_ptr<spdlog::logger> ping_sweep_log() {
    static const auto log = net::logger(ping_sweep_target);
    return log;
}

std::shared_ptr<spdlog::logger> multicast_log() {
    static const auto log = net::logger(multicast_target);
    return log;
}

std::string io_error_text(std::error_code error) {
    return fmt::format("{} (os error {})", error.message(), error.value());
}

}  // namespace tavirin::discovery
