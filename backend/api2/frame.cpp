#include "api2/frame.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <asio/error.hpp>
#include <chrono>
#include <cstring>
#include <memory>
#include <span>

#include "async/select.hpp"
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

namespace {

// The most memory a frame takes ahead of the bytes that came, once its body is large: each
// read of a body that did not come with its length asks for at most this much.
constexpr std::size_t frame_read_step = 64 * 1024;
// A body's first memory: enough for the small frames that come in a few pieces.
constexpr std::size_t first_body_capacity = 8 * 1024;

// The body of a frame that did not come whole with its length. Its memory grows as its bytes
// come: doubled when full (a large frame costs few copies), so it never holds more than twice
// what came, or the first capacity.
struct FrameBody {
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t size = 0;
    std::size_t capacity = 0;

    std::size_t next_capacity(std::size_t len) const {
        return std::min<std::size_t>(len, std::max(first_body_capacity, 2 * capacity));
    }
    void grow_to(std::size_t bigger) {
        auto grown = std::make_unique_for_overwrite<std::uint8_t[]>(bigger);
        if (size > 0) std::memcpy(grown.get(), data.get(), size);
        data = std::move(grown);
        capacity = bigger;
    }
};

FrameError over_budget() {
    return FrameError(FrameError::Kind::OverBudget,
                      "frame given up: unfinished frames hold the whole budget");
}

FrameError silent_for(std::uint32_t len, std::chrono::steady_clock::duration limit) {
    return FrameError(FrameError::Kind::TimedOut,
                      fmt::format("frame of {} bytes: no byte came for {} s", len,
                                  std::chrono::duration<double>(limit).count()));
}

// Reads the body; each read waits at most `limit` for a byte, so a frame that keeps coming,
// however slowly, is read whole, and one that stalls ends `limit` after its last byte.
asio::awaitable<std::optional<FrameError>> read_body(StreamReader& reader, std::size_t len,
                                                     std::chrono::steady_clock::duration limit,
                                                     FrameBody& body, FrameBudget::Share* share) {
    while (body.size < len) {
        if (body.size == body.capacity) {
            const std::size_t bigger = body.next_capacity(len);
            if (share != nullptr && !share->grow(bigger - body.capacity)) co_return over_budget();
            body.grow_to(bigger);
        }
        const std::size_t step = std::min(frame_read_step, body.capacity - body.size);
        auto read = co_await async::with_timeout(
            limit, reader.read_some(asio::buffer(body.data.get() + body.size, step)));
        if (!read) co_return silent_for(static_cast<std::uint32_t>(len), limit);
        auto [ec, n] = *read;
        if (ec) co_return FrameError::from_io(ec);
        body.size += n;
        if (share != nullptr) share->came(n);
    }
    // From here on its message is on its way to its handlers: it never gives way to another.
    if (share != nullptr) share->whole();
    co_return std::nullopt;
}

RecvOutcome decode_frame(std::span<const std::uint8_t> body) {
    Msg msg;
    if (auto decoded = decode_into(body, msg); !decoded) {
        return FrameError(FrameError::Kind::InvalidData, decoded.error().text());
    }
    return msg;
}

asio::awaitable<RecvOutcome> recv_frame(StreamReader& reader, std::optional<FrameBudget> budget) {
    std::uint8_t head[4];
    if (auto ec = co_await reader.read_exact(asio::buffer(head))) co_return FrameError::from_io(ec);
    std::uint32_t len = (std::uint32_t{head[0]} << 24) | (std::uint32_t{head[1]} << 16) |
                        (std::uint32_t{head[2]} << 8) | std::uint32_t{head[3]};
    if (len > max_frame_len) {
        co_return FrameError(
            FrameError::Kind::InvalidData,
            fmt::format("frame of {} bytes is over the limit of {} bytes", len, max_frame_len));
    }
    // Most frames come whole with their length: decoded where they lie.
    if (reader.buffered().size() >= len) {
        RecvOutcome outcome = decode_frame(reader.buffered().first(len));
        reader.consume(len);
        co_return outcome;
    }

    const std::chrono::steady_clock::duration limit =
        budget ? budget->limits().silence_limit : frame_silence_limit;
    FrameBody body;
    std::optional<FrameBudget::Share> share;
    if (budget) share.emplace(budget->open());
    std::optional<FrameError> failed;
    if (share) {
        auto read =
            co_await async::select(read_body(reader, len, limit, body, &*share), share->ended());
        failed = read.index() == 0 ? std::move(std::get<0>(read)) : over_budget();
    } else {
        failed = co_await read_body(reader, len, limit, body, nullptr);
    }
    if (failed) co_return std::move(*failed);
    RecvOutcome outcome = decode_frame(std::span<const std::uint8_t>(body.data.get(), body.size));
    if (outcome && share) outcome.held().emplace(std::move(*share));
    co_return outcome;
}

}  // namespace

asio::awaitable<RecvOutcome> recv_msg(StreamReader& reader) {
    return recv_frame(reader, std::nullopt);
}

asio::awaitable<RecvOutcome> recv_msg(StreamReader& reader, const FrameBudget& budget) {
    return recv_frame(reader, budget);
}

}  // namespace tavirin::api2
