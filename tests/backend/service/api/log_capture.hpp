/*
 * While a LogCapture lives, log lines of every level go to an in-memory ring buffer that lines()
 * and count() read, and its destructor turns logging off rather than restoring the earlier setup.
 */
#pragma once
// Captures the lines that the back end logs while the object lives.

#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "net/log.hpp"

namespace tavirin::service::api::testing {

class LogCapture {
public:
    // The buffer keeps the latest 4096 lines; beyond that the oldest drop out and are no longer
    // counted.
    LogCapture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4096)) {
        sink_->set_pattern("%l [%n] %v");
        net::install_log_config(spdlog::level::trace, {}, {sink_});
    }
    ~LogCapture() { net::install_log_config(spdlog::level::off, {}, {}); }

    std::vector<std::string> lines() const { return sink_->last_formatted(); }
    // Lines that contain `part`.
    std::size_t count(const std::string& part) const {
        const auto all = lines();
        return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const auto& l) {
            return l.find(part) != std::string::npos;
        }));
    }

private:
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

}  // namespace tavirin::service::api::testing
