#pragma once
// What the api2 tests share: a runtime, loopback TCP pairs, and waiting for a condition with a
// deadline.

#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "api2/frame.hpp"
#include "async/runtime.hpp"
#include "async/select.hpp"
#include "async/task.hpp"
#include "core/stream.hpp"
#include "core/tcp_stream.hpp"
#include "support/wait.hpp"

namespace tavirin::api2::testing {

inline const asio::ip::address loopback = asio::ip::make_address("127.0.0.1");

// Polls `done` until it holds or the deadline passes.
using test_support::wait_until;

inline std::vector<std::uint8_t> bytes(std::initializer_list<int> values) {
    std::vector<std::uint8_t> out;
    for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
    return out;
}

class Api2Test : public ::testing::Test {
protected:
    async::Handle rt() const { return runtime_.handle(); }

    // Runs the operation as a task and waits for it.
    template <class T>
    T run(asio::awaitable<T> op) {
        auto result = async::block_on(rt(), std::move(op));
        if constexpr (!std::is_void_v<T>) {
            EXPECT_TRUE(result.ok()) << result.error().message();
            return std::move(*result);
        } else {
            EXPECT_TRUE(result.ok()) << result.error().message();
        }
    }

    // Two TCP streams joined over 127.0.0.1.
    std::pair<std::shared_ptr<TcpStream>, std::shared_ptr<TcpStream>> tcp_pair() {
        asio::ip::tcp::acceptor acceptor(rt().context(), {asio::ip::make_address("127.0.0.1"), 0});
        asio::ip::tcp::socket client(rt().context());
        client.connect(acceptor.local_endpoint());
        asio::ip::tcp::socket server(rt().context());
        acceptor.accept(server);
        client.set_option(asio::ip::tcp::no_delay(true));
        server.set_option(asio::ip::tcp::no_delay(true));
        return {std::make_shared<TcpStream>(std::move(client), nullptr),
                std::make_shared<TcpStream>(std::move(server), nullptr)};
    }

    // Writes raw bytes as one write-all.
    void write_raw(StreamWriter& writer, const std::vector<std::uint8_t>& data) {
        auto failure = run([](StreamWriter& w,
                              const std::vector<std::uint8_t>& d) -> asio::awaitable<std::string> {
            auto ec = co_await w.write_all(asio::buffer(d));
            co_return ec ? ec.message() : std::string();
        }(writer, data));
        ASSERT_EQ(failure, "");
    }

    void send(StreamWriter& writer, const Msg& msg) {
        auto failed = run(send_msg(writer, msg));
        ASSERT_FALSE(failed) << failed->text();
    }
    RecvOutcome recv(StreamReader& reader) {
        return async::block_on(rt(), recv_msg(reader)).value();
    }
    // A frame, or none when nothing came within the deadline.
    std::optional<RecvOutcome> recv_within(
        StreamReader& reader, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        return async::block_on(rt(), async::with_timeout(limit, recv_msg(reader))).value();
    }
    // The next message of a subscription; none on a lag, a close or the deadline.
    template <class Rx>
    std::optional<Msg> next_within(Rx& rx,
                                   std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        auto got = async::block_on(rt(), async::with_timeout(limit, rx.recv())).value();
        if (!got || !got->ok()) return std::nullopt;
        return std::move(got->value());
    }

private:
    async::Runtime runtime_{async::RuntimeOptions{.workers = 2, .blocking_threads = 1}};
};

inline Msg set_name(std::uint64_t id, std::string name) {
    Msg msg;
    msg.set_id(id);
    msg.set_set_name_pub(std::move(name));
    return msg;
}

}  // namespace tavirin::api2::testing
