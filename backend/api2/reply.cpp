#include "api2/reply.hpp"

#include <algorithm>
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

MsgWanted ReplyStream::wanted(std::uint64_t id) {
    return
        [id](const Msg& msg) { return msg.id() == id && msg.inner_case() != Msg::INNER_NOT_SET; };
}

asio::awaitable<std::optional<Msg>> ReplyStream::next() {
    auto received = co_await incoming_.recv();
    if (!received) co_return std::nullopt;
    co_return std::move(*received);
}

std::optional<Msg> ReplyStream::try_next() {
    auto received = incoming_.try_recv();
    if (!received) return std::nullopt;
    return std::move(*received);
}

asio::awaitable<std::optional<Msg>> wait_answer(ReplyStream& replies, AnswerKinds kinds,
                                                std::optional<async::Watch<bool>::Receiver> closed,
                                                std::chrono::steady_clock::duration limit) {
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
    request.set_id(next_message_id());
    ReplyStream replies = record.subscribe_stream(request.id());
    record.send(std::move(request));
    co_return co_await wait_answer(replies, std::move(kinds), std::move(closed), limit);
}

}  // namespace tavirin::api2
