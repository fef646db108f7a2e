/*
 * Checks how a duration is turned into text and when a scope timer logs it. The first test feeds
 * fixed nanosecond counts to the formatter; the others install a process-wide log configuration
 * that writes to memory, let a guard go out of scope and read back the lines.
 */
#include "net/elapsed_guard.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <regex>

#include "net/log.hpp"

namespace tavirin::net {
namespace {

using std::chrono::nanoseconds;

TEST(ElapsedGuard, DurationTextKeepsEveryDigitInTheLargestUnit) {
    struct Case {
        std::int64_t ns;
        const char* text;
    };
    // The unit is the largest that gives at least 1, and seconds are the top, so an hour is 3600s.
    // Trailing zeros of the fraction go but inner ones stay: 61'000'000'010 ns becomes
    // 61.00000001s.
    const Case cases[] = {
        {0, "0ns"},
        {999, "999ns"},
        {1'000, "1\u00b5s"},
        {3'000, "3\u00b5s"},
        {1'001, "1.001\u00b5s"},
        {1'500, "1.5\u00b5s"},
        {999'999, "999.999\u00b5s"},
        {1'000'000, "1ms"},
        {12'345'678, "12.345678ms"},
        {1'000'001, "1.000001ms"},
        {1'000'000'000, "1s"},
        {2'000'000'000, "2s"},
        {1'500'000'000, "1.5s"},
        {1'000'000'001, "1.000000001s"},
        {61'000'000'010, "61.00000001s"},
        {3'600'000'000'000, "3600s"},
    };
    for (const Case& c : cases) EXPECT_EQ(duration_text(nanoseconds(c.ns)), c.text) << c.ns;
}

class Capture {
public:
    explicit Capture(std::vector<LogRule> rules)
        : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16)) {
        sink_->set_pattern("%l [%n] %v");
        install_log_config(spdlog::level::off, std::move(rules), {sink_});
    }
    // The configuration is global, so it is reset here to keep this sink and its rules out of
    // later tests.
    ~Capture() { install_log_config(spdlog::level::off, {}, {}); }
    std::vector<std::string> lines() const { return sink_->last_formatted(); }

private:
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

TEST(ElapsedGuard, TracesUnderItsOwnTargetWhenTheGuardEnds) {
    Capture capture({{"tavirin", spdlog::level::trace}});
    {
        ElapsedGuard guard("file_hash");
        EXPECT_TRUE(capture.lines().empty());
    }
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    // The fraction must end in 1-9, which rejects padded zeros.
    EXPECT_TRUE(
        std::regex_match(lines[0], std::regex("trace \\[tavirin\\] \\[file_hash\\] elapsed "
                                              "[0-9]+(\\.[0-9]*[1-9])?(s|ms|\u00b5s|ns)\n?")))
        << lines[0];
}

TEST(ElapsedGuard, WritesNothingBelowTrace) {
    // Other targets at trace do not matter: the line belongs to "tavirin" alone.
    Capture capture({{"tavirin", spdlog::level::debug}, {"tavirin::task", spdlog::level::trace}});
    { ElapsedGuard guard("file_hash"); }
    EXPECT_TRUE(capture.lines().empty());
}

}  // namespace
}  // namespace tavirin::net
