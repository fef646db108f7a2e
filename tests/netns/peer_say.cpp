#include "netns/peer_say.hpp"

#include <chrono>
#include <cstdio>

#include "async/runtime.hpp"
#include "async/select.hpp"
#include "async/task.hpp"
#include "core/records.hpp"
#include "core/ta_error.hpp"
#include "core/time.hpp"
#include "service/api/api_client.hpp"
#include "service/api/wire_ids.hpp"

namespace tavirin::netns {
namespace {

constexpr DeviceId tester_id = 0x5A17;
// A back end that has just begun to listen may refuse the first connection, and on a loaded
// machine answer it only after a peer's connect limit: the tester tries again until then.
constexpr std::chrono::seconds connect_patience{20};
constexpr std::chrono::milliseconds retry_pause{100};

asio::awaitable<bool> say(asio::ip::address address, std::string text) {
    using service::api::ApiClient;
    const auto give_up = std::chrono::steady_clock::now() + connect_patience;
    auto client = co_await ApiClient::connect(address);
    while (!client && std::chrono::steady_clock::now() < give_up) {
        co_await async::sleep(retry_pause);
        client = co_await ApiClient::connect(address);
    }
    if (!client) {
        std::fprintf(stderr, "connect failed, %s\n", error_debug(client.error()).c_str());
        co_return false;
    }
    ::api::HelloReq hello;
    hello.set_name("tester");
    *hello.mutable_id() = service::api::id_to_proto(tester_id);
    auto greeted = co_await client->hello(hello);
    if (!greeted.ok()) {
        std::fprintf(stderr, "hello failed\n");
        co_return false;
    }
    ::api::SendMessageReq message;
    *message.mutable_id() = service::api::id_to_proto(tester_id);
    message.mutable_ts()->set_inner(static_cast<std::uint64_t>(UtcTime::now().unix_millis()));
    message.set_text(std::move(text));
    auto sent = co_await client->send_message(message);
    if (!sent.ok()) {
        std::fprintf(stderr, "send_message failed\n");
        co_return false;
    }
    co_return true;
}

}  // namespace

int peer_say(const std::string& address, const std::string& text) {
    std::error_code error;
    const auto ip = asio::ip::make_address(address, error);
    if (error) return 1;
    // gRPC completes a call on a thread of its own, which may still hold the runtime's executor
    // after the call's coroutine has ended: the runtime is stopped but kept until the process
    // ends, right after.
    static async::Runtime* const runtime = new async::Runtime(async::RuntimeOptions{.workers = 2});
    auto said = async::block_on(runtime->handle(), say(ip, text));
    runtime->shutdown();
    return said.ok() && said.value() ? 0 : 1;
}

}  // namespace tavirin::netns
