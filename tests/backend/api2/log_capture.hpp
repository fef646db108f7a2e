/*
 * Test code reads back what was logged through a sink that keeps each record in memory as its
 * level name, a space and the bare payload. Construction installs the sink and destruction
 * installs a configuration without sinks, so the object's lifetime bounds the capture.
 */
#pragma once
// Collects the lines of the "tavirin::api2" target (every level) while it lives.

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/log.hpp"

namespace tavirin::api2::testing {

class LogCapture {
public:
    LogCapture() {
        net::install_log_config(spdlog::level::off, {{"tavirin::api2", spdlog::level::trace}},
                                {sink_});
    }
    // Logging goes off here; the configuration that was in place before is not restored, so an
    // outer LogCapture should expect no lines once an inner one is gone.
    ~LogCapture() { net::install_log_config(spdlog::level::off, {}, {}); }

    // "level text" per line, in the order written.
    std::vector<std::string> lines() const { return sink_->lines(); }
    std::size_t count(const std::string& line) const {
        auto all = lines();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), line));
    }
    bool has(const std::string& line) const { return count(line) > 0; }

private:
    class Sink final : public spdlog::sinks::base_sink<std::mutex> {
    public:
        std::vector<std::string> lines() const {
            std::lock_guard lock(lines_mutex_);
            return lines_;
        }

    protected:
        void sink_it_(const spdlog::details::log_msg& msg) override {
            std::string line(spdlog::level::to_string_view(msg.level).data(),
                             spdlog::level::to_string_view(msg.level).size());
            line += ' ';
            line.append(msg.payload.data(), msg.payload.size());
            // base_sink holds its own mutex around this call, but lines() does not take that one;
            // this lock keeps a test's copy from racing with the append.
            std::lock_guard lock(lines_mutex_);
            lines_.push_back(std::move(line));
        }
        void flush_() override {}

    private:
        mutable std::mutex lines_mutex_;
        std::vector<std::string> lines_;
    };

    std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
};

}  // namespace tavirin::api2::testing
