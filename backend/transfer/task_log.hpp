#pragma once
// The logger of the send and receive tasks.

#include <memory>

#include <spdlog/logger.h>

#include "net/log.hpp"

namespace tavirin::transfer {

inline std::shared_ptr<spdlog::logger> task_log() {
    return net::logger("tavirin::task");
}

}  // namespace tavirin::transfer
