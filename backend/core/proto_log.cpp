/*
 * Passes protobuf's log lines on to spdlog: route_protobuf_logs stores the target under a mutex
 * and installs the handler, which reads that target again for every line.
 */
#include "core/proto_log.hpp"

#include <google/protobuf/stubs/logging.h>
#include <spdlog/spdlog.h>

#include <mutex>

namespace tavirin {

namespace {

std::mutex route_mutex;
std::shared_ptr<spdlog::logger> route_target;

spdlog::level::level_enum level_of(google::protobuf::LogLevel level) {
    switch (level) {
        case google::protobuf::LOGLEVEL_INFO:
            return spdlog::level::info;
        case google::protobuf::LOGLEVEL_WARNING:
            return spdlog::level::warn;
        case google::protobuf::LOGLEVEL_ERROR:
            return spdlog::level::err;
        case google::protobuf::LOGLEVEL_FATAL:
            return spdlog::level::critical;
    }
    return spdlog::level::err;
}

void forward(google::protobuf::LogLevel level, const char* filename, int line,
             const std::string& message) {
    std::shared_ptr<spdlog::logger> target;
    {
        // The pointer is copied so that the logger stays alive and the mutex is free while the
        // line is written.
        std::lock_guard lock(route_mutex);
        target = route_target;
    }
    if (target == nullptr) target = spdlog::default_logger();
    // The message goes in as an argument, so braces in it are not read as format fields.
    target->log(spdlog::source_loc{filename, line, ""}, level_of(level), "{}", message);
}

}  // namespace

void route_protobuf_logs(std::shared_ptr<spdlog::logger> logger) {
    {
        std::lock_guard lock(route_mutex);
        route_target = std::move(logger);
    }
    google::protobuf::SetLogHandler(&forward);
}

}  // namespace tavirin
