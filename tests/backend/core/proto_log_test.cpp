/*
 * Serialises a name holding a byte that is not UTF-8, which makes protobuf complain, and reads
 * that complaint back from a ring buffer sink to check its level and the field it names.
 */
#include "core/proto_log.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <string>

#include "vocabulary.pb.h"

namespace {

// Protobuf's complaint about a string that is not UTF-8 reaches our logger as an error.
TEST(ProtoLog, ProtobufLinesReachTheLogger) {
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(8);
    auto logger = std::make_shared<spdlog::logger>("protobuf", sink);
    // Level first, then the message, so the line can be checked for starting with "error ".
    sink->set_pattern("%l %v");
    tavirin::route_protobuf_logs(logger);

    voc::Name name;
    name.set_inner("\xff");
    std::string bytes;
    (void)name.SerializeToString(&bytes);

    auto lines = sink->last_formatted();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("error ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("voc.Name.inner"), std::string::npos) << lines[0];

    tavirin::route_protobuf_logs();
}

}  // namespace
