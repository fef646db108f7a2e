#include "discovery/log.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace tavirin::discovery {
namespace {

std::shared_ptr<spdlog::logger> make_logger(const char* target) {
    const auto& sinks = spdlog::default_logger()->sinks();
    auto log = std::make_shared<spdlog::logger>(target, sinks.begin(), sinks.end());
    log->set_level(spdlog::get_level());
    return log;
}

}  // namespace

std::shared_ptr<spdlog::logger> ping_sweep_log() {
    static const auto log = make_logger(ping_sweep_target);
    return log;
}

std::shared_ptr<spdlog::logger> multicast_log() {
    static const auto log = make_logger(multicast_target);
    return log;
}

std::string io_error_text(std::error_code error) {
    return fmt::format("{} (os error {})", error.message(), error.value());
}

}  // namespace tavirin::discovery
