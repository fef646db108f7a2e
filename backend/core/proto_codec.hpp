#pragma once
// Encoding and decoding of the generated protobuf messages of every package (voc, api, api2,
// cli). Protobuf's classes write the bytes and apply the merge rules of repeated occurrences;
// decoding first checks the bytes with check_wire so that a refusal carries the decoder's own
// error text, and drops unknown fields so that re-encoding writes only what was decoded.

#include <google/protobuf/message.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace tavirin {

std::size_t encoded_len(const google::protobuf::MessageLite& msg);

// Appends the encoding after what the buffer already holds.
void encode(const google::protobuf::MessageLite& msg, std::vector<std::uint8_t>& out);
void encode(const google::protobuf::MessageLite& msg, std::string& out);

// Writes the encoding at the start of a buffer of fixed room and gives its length; with too
// little room nothing is written.
Result<std::size_t> encode(const google::protobuf::MessageLite& msg, std::span<std::uint8_t> room);

// Replaces the content of `out` with the message the bytes hold; a failure leaves nothing
// partly decoded in `out`.
Result<void> decode_into(std::span<const std::uint8_t> bytes, google::protobuf::Message& out);
Result<void> decode_into(std::string_view bytes, google::protobuf::Message& out);

template <class M>
Result<M> decode(std::span<const std::uint8_t> bytes) {
    M msg;
    if (auto r = decode_into(bytes, msg); !r) return std::move(r).error();
    return msg;
}

template <class M>
Result<M> decode(std::string_view bytes) {
    M msg;
    if (auto r = decode_into(bytes, msg); !r) return std::move(r).error();
    return msg;
}

}  // namespace tavirin
