#pragma once
// Tying an answer to its request. Answers carry the id of their request and nothing else ties
// them, so the requester takes a fresh id, subscribes to the device's incoming messages with
// that id, and only then publishes the request: an answer that comes at once is not missed.
//
// The peer numbers its own messages from its own counter, so a message of the peer may carry
// our request's id by chance. A requester therefore accepts only its own answer kinds (and
// Error); anything else with the id is passed over.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "api2/msg.hpp"
#include "api2/write_progress.hpp"
#include "async/watch.hpp"

namespace tavirin::api2 {

class Api2;

// The messages of incoming that carry a given id and an inner, in order, from an inbox that
// takes only those (wanted(id)).
class ReplyStream {
public:
    ReplyStream(MsgInbox incoming, std::uint64_t id) : incoming_(std::move(incoming)), id_(id) {}

    // What the inbox of a stream of `id` takes.
    static MsgWanted wanted(std::uint64_t id);

    std::uint64_t id() const { return id_; }
    // The next one; none once the inbox was cut off (more came than it holds) or closed (the
    // record is gone). A connection's end does not end it: the channel outlives connections.
    asio::awaitable<std::optional<Msg>> next();
    // The next one already delivered, without waiting.
    std::optional<Msg> try_next();

private:
    MsgInbox incoming_;
    std::uint64_t id_;
};

// A silent peer must not hold a requester forever: its answer is due this long after the peer
// has taken the whole request (while the request is still being written, this long after the
// last byte that moved).
inline constexpr std::chrono::seconds request_timeout{30};

// Ends `limit` after the peer has taken the watched frame whole; until then, once nothing
// that the connection's writer wrote or the peer took has moved for `limit`. Looked at a few
// times per limit: an answer is due at most a look late.
asio::awaitable<void> until_answer_due(const WriteProgress::Watch& frame,
                                       std::chrono::steady_clock::duration limit);

// The kinds that answer a request, Error aside (it answers every request).
using AnswerKinds = std::vector<Msg::InnerCase>;

// The first message of `replies` whose kind is in `kinds` or Error. None when the stream
// ends, when the connection is closed (its closed signal reads yes or is gone; an answer that
// arrived before is still taken), or after `limit`: counted from the call, or with the
// request's `frame` watched, from the moment the peer has taken all of it, and before then
// from the last byte that the connection's writer moved. The wait never stops the writer.
asio::awaitable<std::optional<Msg>> wait_answer(
    ReplyStream& replies, AnswerKinds kinds, std::optional<async::Watch<bool>::Receiver> closed,
    std::chrono::steady_clock::duration limit = request_timeout,
    const WriteProgress::Watch* frame = nullptr);

// One whole request: gives `request` a fresh id, subscribes, publishes it on the record and
// waits as wait_answer. `closed` is the closed signal of the device's connection; without
// one the wait ends only on an answer or the time limit.
asio::awaitable<std::optional<Msg>> request(
    Api2& record, Msg request, AnswerKinds kinds,
    std::optional<async::Watch<bool>::Receiver> closed,
    std::chrono::steady_clock::duration limit = request_timeout);

}  // namespace tavirin::api2
