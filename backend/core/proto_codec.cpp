#include "core/proto_codec.hpp"

#include <fmt/format.h>
#include <google/protobuf/io/coded_stream.h>

#include <optional>
#include <vector>

#include "core/proto_wire_check.hpp"

namespace tavirin {

std::size_t encoded_len(const google::protobuf::MessageLite& msg) {
    return msg.ByteSizeLong();
}

void encode(const google::protobuf::MessageLite& msg, std::vector<std::uint8_t>& out) {
    std::size_t len = msg.ByteSizeLong();
    std::size_t start = out.size();
    out.resize(start + len);
    msg.SerializeWithCachedSizesToArray(out.data() + start);
}

void encode(const google::protobuf::MessageLite& msg, std::string& out) {
    std::size_t len = msg.ByteSizeLong();
    std::size_t start = out.size();
    out.resize(start + len);
    msg.SerializeWithCachedSizesToArray(reinterpret_cast<std::uint8_t*>(out.data() + start));
}

Result<std::size_t> encode(const google::protobuf::MessageLite& msg, std::span<std::uint8_t> room) {
    std::size_t len = msg.ByteSizeLong();
    if (len > room.size()) {
        return TaError::other(fmt::format(
            "failed to encode Protobuf message; insufficient buffer capacity (required: {}, "
            "remaining: {})",
            len, room.size()));
    }
    msg.SerializeWithCachedSizesToArray(room.data());
    return len;
}

Result<void> decode_into(std::span<const std::uint8_t> bytes, google::protobuf::Message& out) {
    // Protobuf's parser would store every undeclared field, each costing many times its bytes:
    // it parses a copy without them instead.
    std::optional<std::vector<std::uint8_t>> declared;
    if (auto refused = check_wire(*out.GetDescriptor(), bytes, &declared)) {
        return TaError::other(refused->text());
    }
    if (declared) bytes = *declared;
    if (bytes.size() > static_cast<std::size_t>(INT32_MAX)) {
        return TaError::other("failed to decode Protobuf message: message too large");
    }
    // The walk above takes keys and lengths only within the parser's five bytes and holds the
    // bytes to a stricter nesting budget than protobuf's own limit, so the parser accepts what
    // passed it.
    google::protobuf::io::CodedInputStream input(bytes.data(), static_cast<int>(bytes.size()));
    input.SetRecursionLimit(2 * decode_nesting_budget);
    out.Clear();
    if (!out.MergeFromCodedStream(&input) || !input.ConsumedEntireMessage()) {
        out.Clear();
        return TaError::other("failed to decode Protobuf message: malformed message");
    }
    out.DiscardUnknownFields();
    return {};
}

Result<void> decode_into(std::string_view bytes, google::protobuf::Message& out) {
    return decode_into(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                       out);
}

}  // namespace tavirin
