/*
 * Checks which messages reach the log and how a line looks. The logger is pointed at a string
 * stream, then the program's own loggers, gRPC and protobuf each write to it. The stream is read
 * back line by line and matched against the expected level, target and text. The loggers are
 * shared by the whole process, so the test must detach them from its stream before it ends.
 */
#include "desktop/logger.hpp"

#include <google/protobuf/stubs/logging.h>
#include <grpc/support/log.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <regex>
#include <sstream>

#include "net/log.hpp"

namespace tavirin::desktop {
namespace {

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(Logger, FirstLineAndTargetRules) {
    std::ostringstream out;
    // Nothing logs into `out` once it is gone: the tests after this one log through the same
    // loggers.
    struct Quiet {
        // Declared after the stream, this object is destroyed first, so the loggers are switched
        // off while the stream still exists, even when an assertion returns early.
        ~Quiet() { net::install_log_config(spdlog::level::off, {}, {}); }
    } quiet;
    init_logger_with(std::make_shared<spdlog::sinks::ostream_sink_mt>(out));
    net::logger("tavirin::net::win")->trace("route {}", 1);
    net::logger("tavirin_desktop_utils")->trace("utils");
    // The program's own targets pass from trace up, but the libraries only with errors: this info
    // message and the two warnings below are dropped, which leaves five lines with the one that
    // the setup writes itself.
    gpr_log(GPR_INFO, "library info");
    gpr_log(GPR_ERROR, "library error");
    net::logger("grpc")->warn("library warning");
    GOOGLE_LOG(WARNING) << "protobuf warning";
    GOOGLE_LOG(ERROR) << "protobuf error";

    auto lines = lines_of(out.str());
    // The count must hold before the loop, which uses the index of a line to read the table of
    // five.
    ASSERT_EQ(lines.size(), 5u) << out.str();
    // UTC time stamp, level, target in brackets, text.
    const std::regex line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (\w+) \[([^\]]+)\] (.*))");
    const std::tuple<const char*, const char*, const char*> expected[] = {
        {"trace", "tavirin_desktop_utils", "logger is initialized"},
        {"trace", "tavirin::net::win", "route 1"},
        {"trace", "tavirin_desktop_utils", "utils"},
        {"error", "grpc", "library error"},
        {"error", "protobuf", "protobuf error"},
    };
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[i], m, line)) << lines[i];
        EXPECT_EQ(m[1], std::get<0>(expected[i]));
        EXPECT_EQ(m[2], std::get<1>(expected[i]));
        EXPECT_EQ(m[3], std::get<2>(expected[i]));
    }
}

}  // namespace
}  // namespace tavirin::desktop
