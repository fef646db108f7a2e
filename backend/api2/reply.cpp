/*
 * Waits for the answer to a request by racing the reply stream against the connection's closed
 * signal and a time limit. request stamps the id, subscribes, sends and calls wait_answer, which
 * races next_accepted, or answer_or_close when it has a closed signal, against a plain timeout or,
 * with a watched frame, until_answer_due. A cut stream, a closed connection and a timeout all come
 * back as none, so a caller cannot tell them apart.
 */
#include "api2/reply.hpp"

#include <algorithm>
#include <chrono>
#include <utility>
#include <variant>

#include "api2/api2.hpp"
#include "api2/message_id.hpp"
#include "async/select.hpp"

namespace tavirin::api2 {

namespace {

bool accepts(const AnswerKinds& kinds, const Msg& msg) {
    return msg.inner_case() == Msg::kError ||
           std::find(kinds.begin(), kinds.end(), msg.inner_case()) != kinds.end();
}

// Both parameters are references: kinds lives in the frame of wait_answer, and replies must
// outlive the wait.
asio::awaitable<std::optional<Msg>> next_accepted(ReplyStream& replies, const AnswerKinds& kinds) {
    for (;;) {
        auto msg = co_await replies.next();
        if (!msg || accepts(kinds, *msg)) co_return msg;
    }
}

// Ends once the connection reads closed: yes, or the reader gone without saying so.
asio::awaitable<void> until_closed(async::Watch<bool>::Receiver& closed) {
    co_await closed.wait_for([](bool yes) { return yes; });
}

asio::awaitable<std::optional<Msg>> answer_or_close(ReplyStream& replies, const AnswerKinds& kinds,
                                                    async::Watch<bool>::Receiver& closed) {
    auto outcome = co_await async::select(next_accepted(replies, kinds), until_closed(closed));
    if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
    // The reader publishes what it read before it says closed: an answer may be waiting.
    while (auto msg = replies.try_next()) {
        if (accepts(kinds, *msg)) co_return msg;
    }
    co_return std::nullopt;
}

}  // namespace

asio::awaitable<void> until_answer_due(const WriteProgress::Watch& frame,
                                       std::chrono::steady_clock::duration limit) {
    using Clock = std::chrono::steady_clock;
    // An eighth of the limit, held between 10 ms and 1 s: a 30 s limit gives 3.75 s, cut to 1 s; a
    // 40 ms limit gives 5 ms, raised to 10 ms.
    const Clock::duration every = std::clamp<Clock::duration>(
        limit / 8, std::chrono::milliseconds(10), std::chrono::seconds(1));
    WriteProgress::Look last = frame.look();
    Clock::time_point since = Clock::now();
    // Stays set once the frame is taken: later traffic on the connection must not extend the wait.
    bool taken = false;
    for (;;) {
        co_await async::sleep(every);
        const Clock::time_point now = Clock::now();
        const WriteProgress::Look look = frame.look();
        // The full limit starts afresh here: with 30 s, a frame found taken at second 20 makes the
        // answer due at second 50.
        if (!taken && look.frame_end && look.taken >= *look.frame_end) {
            taken = true;
            since = now;
        } else if (!taken && (look.written != last.written || look.taken != last.taken)) {
            since = now;
        }
        last = look;
        if (now - since >= limit) co_return;
    }
}

MsgWanted ReplyStream::wanted(std::uint64_t id) {
    return
        [id](const Msg& msg) { return msg.id() == id && msg.inner_case() != Msg::INNER_NOT_SET; };
}

asio::awaitable<std::optional<Msg>> ReplyStream::next() {
    auto received = co_await incoming_.recv();
    if (!received) co_return std::nullopt;
    co_return std::move(*received);
}

// None means nothing is waiting or the inbox failed; the draining loop in answer_or_close stops on
// either.
std::optional<Msg> ReplyStream::try_next() {
    auto received = incoming_.try_recv();
    if (!received) return std::nullopt;
    return std::move(*received);
}

asio::awaitable<std::optional<Msg>> wait_answer(ReplyStream& replies, AnswerKinds kinds,
                                                std::optional<async::Watch<bool>::Receiver> closed,
                                                std::chrono::steady_clock::duration limit,
                                                const WriteProgress::Watch* frame) {
    // With a frame watched, a request that keeps moving can hold this wait well past limit.
    if (frame != nullptr) {
        std::variant<std::optional<Msg>, std::monostate> outcome;
        if (closed) {
            outcome = co_await async::select(answer_or_close(replies, kinds, *closed),
                                             until_answer_due(*frame, limit));
        } else {
            outcome = co_await async::select(next_accepted(replies, kinds),
                                             until_answer_due(*frame, limit));
        }
        if (outcome.index() == 1) co_return std::nullopt;
        co_return std::move(std::get<0>(outcome));
    }
    // Two layers: the outer is empty on a timeout, the inner when the stream ended or the
    // connection closed.
    std::optional<std::optional<Msg>> outcome;
    if (closed) {
        outcome = co_await async::with_timeout(limit, answer_or_close(replies, kinds, *closed));
    } else {
        outcome = co_await async::with_timeout(limit, next_accepted(replies, kinds));
    }
    if (!outcome) co_return std::nullopt;
    co_return std::move(*outcome);
}

asio::awaitable<std::optional<Msg>> request(Api2& record, Msg request, AnswerKinds kinds,
                                            std::optional<async::Watch<bool>::Receiver> closed,
                                            std::chrono::steady_clock::duration limit) {
    // Replaces any id the caller had set.
    request.set_id(next_message_id());
    ReplyStream replies = record.subscribe_stream(request.id());
    record.send(std::move(request));
    // No frame is passed, so limit also covers the time the request spends queued and being
    // written.
    co_return co_await wait_answer(replies, std::move(kinds), std::move(closed), limit);
}

}  // namespace tavirin::api2
