#pragma once
// What the first bytes of a connection on the shared peer port say about its protocol: HTTP/2
// of the peer service, or a framed api2 greeting. The one test both the listener of the back
// end and the test listeners use.

#include <cstdint>
#include <span>
#include <string_view>

namespace tavirin::service::api {

// Every HTTP/2 client opens with these bytes.
inline constexpr std::string_view http2_client_preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

enum class PortProtocol {
    Http2,     // the bytes begin with the whole client preface
    Api2,      // the bytes begin with a whole frame that holds one Msg
    NotApi2,   // neither, and more bytes cannot change that
    NeedMore,  // a frame or the preface has begun and is not whole yet (or nothing came yet)
};

// A greeting frame must fit the listener's read buffer of `buffer_capacity` bytes; a longer
// announced length is NotApi2.
PortProtocol classify_first_bytes(std::span<const std::uint8_t> bytes, std::size_t buffer_capacity);

}  // namespace tavirin::service::api
