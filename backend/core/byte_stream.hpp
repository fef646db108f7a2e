#pragma once
// ByteStream: one connected, two-way byte stream (a TCP connection, or an in-memory pair in
// tests). One read and one write may be in progress at the same time, from different tasks;
// two reads or two writes at once are not allowed. Both operations can be cancelled through the
// awaiting coroutine's cancellation slot (a lost select, an aborted task).

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <chrono>
#include <cstddef>
#include <optional>
#include <system_error>
#include <utility>

namespace tavirin {

// Bytes moved by one operation, or the error that ended it.
using IoOutcome = std::pair<std::error_code, std::size_t>;

// TCP keep-alive probing: the first probe after `idle` without traffic, then one every
// `interval`; the connection fails after `probes` unanswered ones.
struct KeepAlive {
    std::chrono::seconds idle;
    std::chrono::seconds interval;
    int probes;
};

class ByteStream {
public:
    virtual ~ByteStream() = default;

    // At least one byte into `buffer`, or an error; the end of the stream is asio::error::eof.
    virtual asio::awaitable<IoOutcome> read_some(asio::mutable_buffer buffer) = 0;
    // At least one byte of `buffer`, or an error. A peer that has gone gives an error, never
    // SIGPIPE.
    virtual asio::awaitable<IoOutcome> write_some(asio::const_buffer buffer) = 0;
    // Ends the sending direction: the peer reads the end of the stream after the bytes sent so
    // far. Reading goes on. The error of a stream that could not end it (the connection is
    // gone), else none.
    virtual std::error_code shutdown_send() = 0;
    // Probes an idle connection so that a peer that vanished without closing is noticed.
    // Streams that cannot vanish that way ignore it.
    virtual void keep_alive(const KeepAlive&) {}
    // A waiting read wakes only once `bytes` have arrived, or at the end of the stream: a
    // stream of bulk data is then read in large pieces instead of after every burst. Streams
    // that wake their readers otherwise ignore it.
    virtual void read_low_water(std::size_t) {}
    // Bytes that came from the peer and wait to be read: they arrive although a read under a
    // low-water mark has not woken yet. None from streams that cannot tell.
    virtual std::optional<std::size_t> bytes_waiting() { return std::nullopt; }
    // Bytes written that the peer has not taken yet. None from streams that cannot tell.
    virtual std::optional<std::size_t> bytes_untaken() { return std::nullopt; }
    // Ends the receiving direction: reads take the bytes that came, then meet the end of the
    // stream, whatever the low-water mark. False from streams that cannot.
    virtual bool end_reading() { return false; }
    // Whether the peer ended its sending direction or the connection is gone, told without
    // reading a byte: no byte comes after those that wait to be read. False from streams that
    // cannot tell.
    virtual bool peer_ended() { return false; }
};

}  // namespace tavirin
