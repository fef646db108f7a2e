#include "service/api/send_bye.hpp"

#include <algorithm>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>

#include "async/children.hpp"
#include "core/proto_debug.hpp"
#include "core/records_debug.hpp"
#include "net/log.hpp"
#include "service/api/api_client.hpp"
#include "service/api/log_targets.hpp"

namespace tavirin::service::api {

namespace {

using Clock = std::chrono::steady_clock;
using Finished = asio::experimental::concurrent_channel<void(std::error_code, bool)>;

// A farewell's own bounds end this long after the batch. Only the batch's end abandons an
// unanswered farewell: a bound of its own taken from the batch's time, rounded to the
// millisecond, could end it just before the deadline, log a failure and free a place that the
// batch would then give to another peer. These bounds only limit what an abandoned farewell
// leaves behind.
constexpr std::chrono::seconds farewell_overrun{1};

std::chrono::milliseconds own_limit(Clock::time_point deadline) {
    const auto left = std::max(Clock::duration::zero(), deadline - Clock::now());
    return std::chrono::ceil<std::chrono::milliseconds>(left) + farewell_overrun;
}

// One farewell. It says nothing once the batch's deadline has passed: by then the batch has
// abandoned it.
asio::awaitable<void> farewell(Peer peer, std::uint16_t port, Clock::time_point deadline,
                               std::shared_ptr<Finished> finished) {
    auto log = net::logger(api_log_target);
    auto client = co_await ApiClient::connect(peer.ip, port, own_limit(deadline));
    if (!client) {
        if (Clock::now() < deadline) {
            log->trace("error connecting the peer to send bye, {}", error_debug(client.error()));
        }
    } else {
        const auto call_deadline = std::chrono::system_clock::now() + own_limit(deadline);
        auto reply = co_await client->bye(::api::ByeReq(), call_deadline);
        if (Clock::now() < deadline) {
            if (reply.ok()) {
                log->trace("bye response, {}", debug_form(reply.value()));
            } else {
                log->trace("error sending bye, {}", status_text(reply.status()));
            }
        }
    }
    finished->try_send(std::error_code(), true);
}

}  // namespace

asio::awaitable<void> send_bye_to_peers(std::vector<Peer> peers, std::uint16_t port,
                                        Clock::duration limit) {
    using namespace asio::experimental::awaitable_operators;
    const auto deadline = Clock::now() + limit;
    const auto executor = co_await asio::this_coro::executor;
    auto finished = std::make_shared<Finished>(executor, std::max<std::size_t>(peers.size(), 1));
    asio::steady_timer timer(executor, deadline);
    std::size_t running = 0;

    // False once the deadline has passed.
    auto wait_one = [&]() -> asio::awaitable<bool> {
        auto first = co_await (finished->async_receive(asio::use_awaitable) ||
                               timer.async_wait(asio::use_awaitable));
        if (first.index() == 1) co_return false;
        --running;
        co_return true;
    };

    auto log = net::logger(api_log_target);
    // Farewells still open when the batch ends are abandoned: aborted with it.
    async::Children farewells;
    for (Peer& peer : peers) {
        while (running >= bye_in_progress_limit) {
            if (!co_await wait_one()) co_return;
        }
        // The steady clock decides, the same one each farewell asks before it logs: a place
        // freed at the deadline, whichever timer ran first, takes no other peer.
        if (Clock::now() >= deadline) co_return;
        log->trace("sending bye to {}", debug_string(peer));
        ++running;
        (void)farewells.spawn(farewell(std::move(peer), port, deadline, finished));
    }
    while (running > 0) {
        if (!co_await wait_one()) co_return;
    }
}

}  // namespace tavirin::service::api
