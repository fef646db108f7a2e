#pragma once
// The api2 frame: a 4-byte big-endian length, then that many bytes holding one encoded Msg.
// Nothing else: no magic, version, checksum or separator. A length of 0 is a Msg with id 0 and
// no inner.
//
// send_msg writes the frame in one write-all of one buffer, so a greeting reaches the peer's
// first read whole. recv_msg reads exactly one frame and nothing beyond it (further bytes stay
// in the reader's buffer). Neither logs: the caller decides. Neither limits the wait for a
// frame to begin; once a frame's length has come, its memory grows with the bytes that came,
// never from the length alone, and it ends once no byte came for a time limit (FrameLimits):
// a frame that keeps coming, however slowly, is read whole.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "api2/frame_budget.hpp"
#include "api2/msg.hpp"
#include "core/stream.hpp"
#include "core/ta_error.hpp"

namespace tavirin::api2 {

// The longest message a frame may announce: far above any text or device name a user enters
// (file bytes never travel in frames), and small enough that a hostile length cannot make us
// reserve gigabytes. A longer one fails the read before anything is allocated.
inline constexpr std::uint32_t max_frame_len = 16 * 1024 * 1024;

// Why a frame could not be written or read.
class FrameError {
public:
    enum class Kind {
        UnexpectedEof,  // the stream ended inside a frame, or before one
        InvalidData,    // the bytes are no Msg, or the length is over the limit
        WriteZero,      // the stream accepted no byte of a write
        Io,             // the socket's own error
        TimedOut,       // no byte of the frame came within its time limit
        OverBudget,     // the frame gave up its bytes for another one's (FrameBudget)
    };

    FrameError(Kind kind, std::string text, std::error_code code = {})
        : kind_(kind), text_(std::move(text)), code_(code) {}
    static FrameError from_io(std::error_code code);

    Kind kind() const { return kind_; }
    const std::string& text() const { return text_; }
    // Other with the text, or UserFriendly "not found" for a not-found socket error.
    TaError to_ta_error() const;

private:
    Kind kind_;
    std::string text_;
    std::error_code code_;
};

class [[nodiscard]] RecvOutcome {
public:
    RecvOutcome(Msg msg) : msg_(std::move(msg)) {}
    RecvOutcome(FrameError error) : error_(std::move(error)) {}

    bool ok() const { return msg_.has_value(); }
    explicit operator bool() const { return ok(); }
    Msg& value() { return *msg_; }
    Msg& operator*() { return *msg_; }
    Msg* operator->() { return &*msg_; }
    const FrameError& error() const { return *error_; }

    // The budget's bytes of a message that did not come whole with its length: they stay
    // taken for as long as the caller holds them (a large message is not handled yet).
    std::optional<FrameBudget::Share>& held() { return held_; }

private:
    std::optional<Msg> msg_;
    std::optional<FrameError> error_;
    std::optional<FrameBudget::Share> held_;
};

// The whole frame of `msg`. A message longer than max_frame_len is refused (the peer would
// refuse it too): InvalidData.
std::optional<FrameError> encode_frame(const Msg& msg, std::vector<std::uint8_t>& frame);

// Writes one frame. Nothing is written when the message cannot be framed.
asio::awaitable<std::optional<FrameError>> send_msg(StreamWriter& writer, const Msg& msg);

// Reads one frame, each of its bytes within frame_silence_limit of the one before.
asio::awaitable<RecvOutcome> recv_msg(StreamReader& reader);
// Reads one frame within the budget's silence limit, its bytes held in the budget until it is
// whole, and after that for as long as the outcome's held() share lives.
asio::awaitable<RecvOutcome> recv_msg(StreamReader& reader, const FrameBudget& budget);

}  // namespace tavirin::api2
