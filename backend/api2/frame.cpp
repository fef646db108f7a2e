#include "api2/frame.hpp"

#include <fmt/format.h>

#include <asio/error.hpp>

#include "core/proto_codec.hpp"

namespace tavirin::api2 {

FrameError FrameError::from_io(std::error_code code) {
    if (code == asio::error::eof) return {Kind::UnexpectedEof, "unexpected end of stream", code};
    if (code == make_error_code(StreamErrc::write_zero)) {
        return {Kind::WriteZero, code.message(), code};
    }
    return {Kind::Io, error_from_io(code).text(), code};
}

TaError FrameError::to_ta_error() const {
    if (kind_ == Kind::Io) return error_from_io(code_);
    return TaError::other(text_);
}

std::optional<FrameError> encode_frame(const Msg& msg, std::vector<std::uint8_t>& frame) {
    // The length goes in front once the encoding is done, so the message is encoded straight
    // into the frame buffer.
    frame.assign(4, 0);
    encode(msg, frame);
    std::size_t len = frame.size() - 4;
    if (len > max_frame_len) {
        frame.clear();
        return FrameError(FrameError::Kind::InvalidData,
                          fmt::format("message of {} bytes is over the frame limit of {} bytes",
                                      len, max_frame_len));
    }
    frame[0] = static_cast<std::uint8_t>(len >> 24);
    frame[1] = static_cast<std::uint8_t>(len >> 16);
    frame[2] = static_cast<std::uint8_t>(len >> 8);
    frame[3] = static_cast<std::uint8_t>(len);
    return std::nullopt;
}

asio::awaitable<std::optional<FrameError>> send_msg(StreamWriter& writer, const Msg& msg) {
    std::vector<std::uint8_t> frame;
    if (auto refused = encode_frame(msg, frame)) co_return refused;
    if (auto ec = co_await writer.write_all(asio::buffer(frame))) {
        co_return FrameError::from_io(ec);
    }
    co_return std::nullopt;
}

asio::awaitable<RecvOutcome> recv_msg(StreamReader& reader) {
    std::uint8_t head[4];
    if (auto ec = co_await reader.read_exact(asio::buffer(head))) co_return FrameError::from_io(ec);
    std::uint32_t len = (std::uint32_t{head[0]} << 24) | (std::uint32_t{head[1]} << 16) |
                        (std::uint32_t{head[2]} << 8) | std::uint32_t{head[3]};
    if (len > max_frame_len) {
        co_return FrameError(
            FrameError::Kind::InvalidData,
            fmt::format("frame of {} bytes is over the limit of {} bytes", len, max_frame_len));
    }
    std::vector<std::uint8_t> body(len);
    if (auto ec = co_await reader.read_exact(asio::buffer(body))) co_return FrameError::from_io(ec);
    Msg msg;
    if (auto decoded = decode_into(std::span<const std::uint8_t>(body), msg); !decoded) {
        co_return FrameError(FrameError::Kind::InvalidData, decoded.error().text());
    }
    co_return msg;
}

}  // namespace tavirin::api2
