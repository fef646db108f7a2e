#pragma once
// A walk over the wire bytes of one message, driven by its descriptor, that finds what the
// decoder refuses and words it the way peers and clients expect: key checks, the declared wire
// type of every known field (oneof members too), skipping of unknown fields and groups, UTF-8
// strings, nested lengths, and a nesting budget of 100 levels shared by nested messages and
// skipped groups. It builds no message; protobuf's parser does that once the bytes passed,
// from a copy without the undeclared fields when there are any, so that they are never stored.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace google::protobuf {
class Descriptor;
}

namespace tavirin {

struct WireError {
    std::string description;
    // (message name, field name) pairs, innermost first.
    std::vector<std::pair<std::string, std::string>> path;

    // "failed to decode Protobuf message: ControlReq.device_name: Msg.inner: <description>"
    std::string text() const;
};

// Levels of nesting a decode may enter below the message it starts from.
inline constexpr int decode_nesting_budget = 100;

std::optional<WireError> check_wire(const google::protobuf::Descriptor& type,
                                    std::span<const std::uint8_t> bytes);
// The same; when the bytes passed and hold fields their messages do not declare, `declared`
// (if given) gets the same message without them, for a parser that would store them. It stays
// empty when there are none: the bytes themselves are that message.
std::optional<WireError> check_wire(const google::protobuf::Descriptor& type,
                                    std::span<const std::uint8_t> bytes,
                                    std::optional<std::vector<std::uint8_t>>* declared);

}  // namespace tavirin
