#pragma once
// The logger of this folder: target "tavirin::api2".

#include <spdlog/logger.h>

#include <memory>

namespace tavirin::api2 {

spdlog::logger& log();

}  // namespace tavirin::api2
