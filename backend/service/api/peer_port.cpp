#include "service/api/peer_port.hpp"

#include <algorithm>

#include "api2/msg.hpp"
#include "core/proto_codec.hpp"

namespace tavirin::service::api {

PortProtocol classify_first_bytes(std::span<const std::uint8_t> bytes,
                                  std::size_t buffer_capacity) {
    if (bytes.empty()) return PortProtocol::NeedMore;
    // A frame's first byte is the top byte of a length under 16 MiB, so it is 0 and never the
    // 'P' that the preface starts with. Still the connection goes to the peer service only with
    // the whole preface: there it is held far longer than here, and one byte costs nothing.
    const std::size_t shown = std::min(bytes.size(), http2_client_preface.size());
    if (std::equal(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(shown),
                   http2_client_preface.begin())) {
        return shown == http2_client_preface.size() ? PortProtocol::Http2 : PortProtocol::NeedMore;
    }
    if (bytes.size() < 4) return PortProtocol::NeedMore;
    const std::uint64_t len = (std::uint64_t{bytes[0]} << 24) | (std::uint64_t{bytes[1]} << 16) |
                              (std::uint64_t{bytes[2]} << 8) | std::uint64_t{bytes[3]};
    if (4 + len > buffer_capacity) return PortProtocol::NotApi2;
    if (4 + len > bytes.size()) return PortProtocol::NeedMore;
    api2::Msg msg;
    if (!decode_into(bytes.subspan(4, static_cast<std::size_t>(len)), msg)) {
        return PortProtocol::NotApi2;
    }
    return PortProtocol::Api2;
}

}  // namespace tavirin::service::api
