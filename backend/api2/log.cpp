#include "api2/log.hpp"

#include <spdlog/spdlog.h>

namespace tavirin::api2 {

spdlog::logger& log() {
    // Never destroyed: detached tasks may log while the process ends.
    static auto* logger = [] {
        auto made = spdlog::default_logger()->clone("tavirin::api2");
        return new std::shared_ptr<spdlog::logger>(std::move(made));
    }();
    return **logger;
}

}  // namespace tavirin::api2
