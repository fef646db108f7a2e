#include "net/log.hpp"

#include <spdlog/sinks/dist_sink.h>

#include <algorithm>
#include <mutex>
#include <unordered_map>

namespace tavirin::net {
namespace {

struct Registry {
    std::mutex mutex;
    // One fan-out sink shared by every target: installing sinks later reaches loggers made
    // before, without touching a logger's own sink list while another thread writes to it.
    std::shared_ptr<spdlog::sinks::dist_sink_mt> fan_out =
        std::make_shared<spdlog::sinks::dist_sink_mt>();
    std::vector<LogRule> rules;
    spdlog::level::level_enum default_level = spdlog::level::off;
    std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> loggers;
};

// Never destroyed: threads that outlive main (a detached monitor) may still log.
Registry& registry() {
    static auto* r = new Registry;
    return *r;
}

}  // namespace

spdlog::level::level_enum level_for_target(std::string_view target,
                                           const std::vector<LogRule>& rules,
                                           spdlog::level::level_enum default_level) {
    const LogRule* best = nullptr;
    for (const auto& rule : rules) {
        if (target.starts_with(rule.prefix) &&
            (best == nullptr || rule.prefix.size() > best->prefix.size())) {
            best = &rule;
        }
    }
    return best != nullptr ? best->level : default_level;
}

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.loggers.find(std::string(target));
    if (it != r.loggers.end()) return it->second;
    auto made = std::make_shared<spdlog::logger>(std::string(target), r.fan_out);
    made->set_level(level_for_target(target, r.rules, r.default_level));
    made->flush_on(spdlog::level::trace);
    r.loggers.emplace(std::string(target), made);
    return made;
}

void install_log_config(spdlog::level::level_enum default_level, std::vector<LogRule> rules,
                        std::vector<spdlog::sink_ptr> sinks) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.rules = std::move(rules);
    r.default_level = default_level;
    r.fan_out->set_sinks(std::move(sinks));
    for (auto& [target, log] : r.loggers) {
        log->set_level(level_for_target(target, r.rules, r.default_level));
    }
}

}  // namespace tavirin::net
