/*
 * Checks how log rules choose a level for a target and that installing them affects loggers
 * already handed out. The first test calls the lookup alone; the second changes the process-wide
 * configuration and puts it back to off.
 */
#include "net/log.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

namespace tavirin::net {
namespace {

using spdlog::level::level_enum;

TEST(Log, LevelOfATargetIsItsLongestMatchingRule) {
    const std::vector<LogRule> rules = {
        {"tavirin", level_enum::trace},
        {"tavirin::net", level_enum::warn},
        {"tavirin::net::win", level_enum::debug},
    };
    struct Case {
        const char* target;
        level_enum expected;
    };
    // Matching is by plain, case-sensitive text prefix, not by :: segments: tavirin::network takes
    // warn from the tavirin::net rule. Without a match the fallback err applies.
    const Case cases[] = {
        {"tavirin", level_enum::trace},
        {"tavirin_desktop_utils", level_enum::trace},
        {"tavirin::process", level_enum::trace},
        {"tavirin::net::win", level_enum::debug},
        {"tavirin::network", level_enum::warn},
        {"grpc", level_enum::err},
        {"", level_enum::err},
        {"Tavirin", level_enum::err},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(level_for_target(c.target, rules, level_enum::err), c.expected) << c.target;
    }
}

TEST(Log, RulesReachLoggersMadeBeforeThem) {
    auto early = logger("tavirin::log_test");
    auto library = logger("log_test_library");
    // Asking again for a name gives the same logger object.
    EXPECT_EQ(early, logger("tavirin::log_test"));

    std::ostringstream out;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
    sink->set_pattern("%l [%n] %v");
    install_log_config(level_enum::err, {{"tavirin", level_enum::trace}}, {sink});

    early->trace("written");
    library->warn("dropped");
    library->error("kept");
    TAVIRIN_LOG(trace, "tavirin::log_test::late", "late {}", 1);
    EXPECT_EQ(out.str(),
              "trace [tavirin::log_test] written\n"
              "error [log_test_library] kept\n"
              "trace [tavirin::log_test::late] late 1\n");
    // The sink writes to the local stream by reference, so it must be uninstalled before that
    // stream is destroyed.
    install_log_config(level_enum::off, {}, {});
}

}  // namespace
}  // namespace tavirin::net
