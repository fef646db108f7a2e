// A greeting carries the device's name: with a name at its limit and every other field at its
// longest, the frame still fits the first read that tells api2 from the peer service.
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "api2/frame.hpp"
#include "api2/msg.hpp"
#include "core/device_name.hpp"
#include "core/stream.hpp"
#include "service/api/peer_port.hpp"
#include "service/api/wire_ids.hpp"

namespace tavirin::service::api {
namespace {

TEST(GreetingSize, ANameAtTheLimitFitsTheClassificationBuffer) {
    // Four-byte characters up to the limit, and a name that had to be cut to it.
    std::string emoji_name;
    while (emoji_name.size() + 4 <= max_device_name_len) emoji_name += "\xF0\x9F\x98\x80";
    const std::string names[] = {emoji_name, cut_device_name(std::string(100'000, 'n'))};
    const absl::uint128 longest = std::numeric_limits<absl::uint128>::max();
    for (const std::string& name : names) {
        ASSERT_LE(name.size(), max_device_name_len);
        api2::Msg request;
        request.set_id(std::numeric_limits<std::uint64_t>::max());
        *request.mutable_open_control_req()->mutable_device_id() = id_to_proto(longest);
        request.mutable_open_control_req()->set_device_name(name);
        api2::Msg answer;
        answer.set_id(std::numeric_limits<std::uint64_t>::max());
        *answer.mutable_open_control_rep()->mutable_device_id() = id_to_proto(longest);
        answer.mutable_open_control_rep()->set_device_name(name);
        for (const api2::Msg& greeting : {request, answer}) {
            std::vector<std::uint8_t> bytes;
            ASSERT_FALSE(api2::encode_frame(greeting, bytes));
            EXPECT_LE(bytes.size(), StreamReader::capacity);
            EXPECT_EQ(classify_first_bytes(bytes, StreamReader::capacity), PortProtocol::Api2);
        }
    }
}

}  // namespace
}  // namespace tavirin::service::api
