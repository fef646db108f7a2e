// A connection that our own listener accepted reaches the peer server, and every call on it
// sees the caller's own address.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <asio/write.hpp>
#include <atomic>
#include <cerrno>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "api.grpc.pb.h"
#include "async/children.hpp"
#include "async/runtime.hpp"
#include "async/signal.hpp"
#include "backend/async/probe.hpp"
#include "core/proto_codec.hpp"
#include "service/api/peer_address.hpp"
#include "service/api/peer_port.hpp"
#include "service/api/peer_server.hpp"
#include "support/socket_end.hpp"
#include "support/wait.hpp"
#include "test_client.hpp"
#include "test_listener.hpp"

namespace tavirin::service::api {
namespace {

// Answers every call with a HelloRep whose name is the caller's address.
asio::awaitable<void> echo_caller(std::shared_ptr<ServerCall> call) {
    while (co_await call->read()) {
    }
    ::api::HelloRep reply;
    const auto caller = caller_address(call->peer());
    reply.set_name(caller ? caller->to_string() : "unknown: " + call->peer());
    std::string bytes;
    encode(reply, bytes);
    call->write_and_finish(std::move(bytes), grpc::Status::OK);
}

// A Hello call and its answer: with echo_caller, the name is the caller's address.
struct HelloCall {
    grpc::Status status;
    ::api::HelloRep reply;
};

HelloCall hello(::api::Api::Stub& stub) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    HelloCall call;
    call.status = stub.Hello(&context, ::api::HelloReq(), &call.reply);
    return call;
}

TEST(SharedPort, HandedOverConnectionsKeepTheCallersAddress) {
    async::Runtime runtime(async::RuntimeOptions{.workers = 2});
    auto server = PeerServer::start(runtime.handle().executor(), echo_caller);
    ASSERT_TRUE(server.ok());
    {
        testing::TestListener listener(**server);
        for (const std::string from : {"127.0.0.2", "127.0.0.3", "127.0.0.2"}) {
            auto stub = testing::stub_from(from, listener.address(), listener.port());
            const HelloCall call = hello(*stub);
            ASSERT_TRUE(call.status.ok()) << call.status.error_message();
            EXPECT_EQ(call.reply.name(), from);
        }
    }
    (*server)->shutdown();
}

// A call runs as a task: the peer's cancel aborts it, and with it a child it started.
TEST(SharedPort, CancelledCallTakesItsChildWithIt) {
    using async::testing::Probe;
    struct Probes {
        Probe armed, ended;
    } probes;
    auto child = [](async::Signal ready, Probe* ended) -> asio::awaitable<void> {
        async::testing::ExitGuard guard(*ended);
        ready.fire();
        co_await async::Signal().wait();
    };
    auto route = [&probes, child](std::shared_ptr<ServerCall>) -> asio::awaitable<void> {
        async::Children children;
        async::Signal ready;
        (void)children.spawn(child(ready, &probes.ended));
        co_await ready.wait();
        probes.armed.hit();
        co_await async::Signal().wait();
    };
    async::Runtime runtime(async::RuntimeOptions{.workers = 2});
    auto server = PeerServer::start(runtime.handle().executor(), route);
    ASSERT_TRUE(server.ok());
    {
        testing::TestListener listener(**server);
        auto stub = testing::stub_from("127.0.0.2", listener.address(), listener.port());
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
        grpc::Status status;
        std::thread caller([&] {
            ::api::HelloRep reply;
            status = stub->Hello(&context, ::api::HelloReq(), &reply);
        });
        EXPECT_TRUE(probes.armed.wait_for(1));
        EXPECT_EQ(probes.ended.count(), 0);
        context.TryCancel();
        caller.join();
        EXPECT_EQ(status.error_code(), grpc::StatusCode::CANCELLED);
        EXPECT_TRUE(probes.ended.wait_for(1));
    }
    (*server)->shutdown();
}

// ---- connections held by the peer server

// A host that sends the whole HTTP/2 preface and then nothing more.
struct PrefaceFlood {
    void dial(const testing::TestListener& listener, int count,
              const std::string& from = "127.0.0.1") {
        for (int i = 0; i < count; ++i) {
            sockets.emplace_back(context);
            sockets.back().open(asio::ip::tcp::v4());
            sockets.back().bind({asio::ip::make_address(from), 0});
            sockets.back().connect({listener.address(), listener.port()});
            asio::write(sockets.back(),
                        asio::buffer(http2_client_preface.data(), http2_client_preface.size()));
        }
    }
    int closed() {
        int n = 0;
        for (auto& socket : sockets)
            n += test_support::ended_by_other_end(socket.native_handle()) ? 1 : 0;
        return n;
    }
    asio::io_context context;
    std::vector<asio::ip::tcp::socket> sockets;
};

// The bound of the HeldConnections tests, and the share of one address under it (half a bound
// this small): an address that holds more gives up its own connections first.
constexpr std::size_t held_bound = 8;
constexpr int held_share = int(held_bound) / 2;

// How a connection of a row behaves once it is open.
enum class Held {
    Bare,      // sends the HTTP/2 preface and nothing more
    Called,    // a channel whose Hello has been answered
    Running,   // a channel whose call is still in progress
    Moving,    // a channel whose call streams messages until the row ends
    Crawling,  // as Moving, a message a second: a send over a slow link
};

// Connections opened one after another, the next once the server holds the last.
struct HeldGroup {
    std::string from;  // the address; one ending in '*' gives each connection one of its own
    Held kind;
    int count;
    int closed;  // how many of them, oldest first, end up closed to make room

    std::string address(int i) const {
        return from.back() == '*' ? from.substr(0, from.size() - 1) + std::to_string(i + 1) : from;
    }
};

struct HeldCase {
    std::string name;
    std::vector<HeldGroup> groups;
};

std::ostream& operator<<(std::ostream& out, const HeldCase& row) {
    return out << row.name;
}

// Answers a Hello at once as echo_caller does; reads a SendFile's messages until its client
// ends them; holds any other call until `release` fires.
asio::awaitable<void> hold_all_but_hello(std::shared_ptr<ServerCall> call, async::Signal release,
                                         async::testing::Probe* holding) {
    if (call->method() == "/api.Api/Hello") {
        co_await echo_caller(std::move(call));
        co_return;
    }
    if (call->method() == "/api.Api/SendFile") {
        auto first = co_await call->read();
        holding->hit();
        while (first && co_await call->read()) {
        }
        call->finish(grpc::Status::OK);
        co_return;
    }
    holding->hit();
    co_await release.wait();
    call->write_and_finish(std::string(), grpc::Status::OK);
}

// The connections of one row, in the order they were opened.
class HeldRow {
public:
    HeldRow(const testing::TestListener& listener, async::Signal release,
            async::testing::Probe& holding)
        : listener_(listener), release_(std::move(release)), holding_(holding) {}
    ~HeldRow() {
        release_.fire();
        for (auto& connection : connections_) connection->stop = true;
        for (auto& connection : connections_) {
            if (connection->call.joinable()) connection->call.join();
        }
    }

    // Opens the connection and returns once the server holds it (and has seen its call).
    bool open(const std::string& from, Held kind) {
        auto connection = std::make_unique<Connection>();
        connection->kind = kind;
        Connection& c = *connection;
        connections_.push_back(std::move(connection));
        if (kind == Held::Bare) {
            c.socket = bare_.sockets.size();
            bare_.dial(listener_, 1, from);
            // The server's settings come once gRPC has the connection, after it was counted.
            return test_support::wait_until(
                [&] { return gone_or_readable(bare_.sockets[c.socket].native_handle()); });
        }
        c.stub = testing::stub_from(from, listener_.address(), listener_.port());
        if (kind == Held::Called) return hello(*c.stub).status.ok();
        c.context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
        if (kind == Held::Moving || kind == Held::Crawling) {
            // A chunk every few milliseconds, as a running send's come, or one a second.
            const auto every = kind == Held::Moving ? std::chrono::milliseconds(2)
                                                    : std::chrono::milliseconds(1000);
            c.call = std::thread([&c, every] {
                auto stream = c.stub->SendFile(&c.context);
                ::api::SendFileReq chunk;
                chunk.set_chunk(std::string(1024, 'c'));
                while (!c.stop && stream->Write(chunk)) {
                    for (auto slept = std::chrono::milliseconds(0); slept < every && !c.stop;
                         slept += std::chrono::milliseconds(2))
                        std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
                stream->WritesDone();
                (void)stream->Finish();
                c.ended = !c.stop;
            });
            return holding_.wait_for(++running_);
        }
        c.call = std::thread([&c] {
            ::api::SendMessageRep reply;
            (void)c.stub->SendMessage(&c.context, ::api::SendMessageReq(), &reply);
            c.ended = true;
        });
        return holding_.wait_for(++running_);
    }

    // 'x' for each connection the server has closed, '.' for each it holds, a space between
    // groups. Whether a connection that made its call is still held takes a call of its own to
    // ask: with `ask_called` false its mark is taken from `assumed` instead.
    std::string seen(const std::vector<HeldGroup>& groups, bool ask_called,
                     const std::string& assumed = {}) {
        std::string marks;
        std::size_t next = 0;
        for (const auto& group : groups) {
            if (!marks.empty()) marks += ' ';
            for (int i = 0; i < group.count && next < connections_.size(); ++i) {
                Connection& c = *connections_[next++];
                if (c.kind == Held::Called && !ask_called) {
                    marks += assumed.size() > marks.size() ? assumed[marks.size()] : '?';
                    continue;
                }
                bool closed = false;
                switch (c.kind) {
                    case Held::Bare:
                        closed = test_support::ended_by_other_end(
                            bare_.sockets[c.socket].native_handle());
                        break;
                    case Held::Called:
                        closed = !hello(*c.stub).status.ok();
                        break;
                    case Held::Running:
                    case Held::Moving:
                    case Held::Crawling:
                        closed = c.ended;
                        break;
                }
                marks += closed ? 'x' : '.';
            }
        }
        return marks;
    }

private:
    struct Connection {
        Held kind = Held::Bare;
        std::size_t socket = 0;
        std::unique_ptr<::api::Api::Stub> stub;
        grpc::ClientContext context;
        std::thread call;
        std::atomic<bool> ended{false};
        std::atomic<bool> stop{false};
    };

    static bool gone_or_readable(int fd) {
        char byte;
        const auto got = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        return got >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
    }

    const testing::TestListener& listener_;
    async::Signal release_;
    async::testing::Probe& holding_;
    int running_ = 0;
    PrefaceFlood bare_;
    std::vector<std::unique_ptr<Connection>> connections_;
};

// The marks of a row that closes what it must: the oldest `closed` of each group.
std::string expected_marks(const std::vector<HeldGroup>& groups) {
    std::string marks;
    for (const auto& group : groups) {
        if (!marks.empty()) marks += ' ';
        marks += std::string(std::size_t(group.closed), 'x') +
                 std::string(std::size_t(group.count - group.closed), '.');
    }
    return marks;
}

class HeldConnectionsRule : public ::testing::TestWithParam<HeldCase> {};

// Past the bound one connection is closed for each newcomer: a crowd of bare connections, a
// flood of prefaces or of calls from one host only ever costs the crowd or the flood, never a
// peer's call in progress or a peer's connection before its first call; and every newcomer is
// served.
TEST_P(HeldConnectionsRule, ClosesOnlyWhatItMust) {
    const HeldCase& row = GetParam();
    async::Signal release;
    async::testing::Probe holding;
    async::Runtime runtime(async::RuntimeOptions{.workers = 2});
    auto server = PeerServer::start(
        runtime.handle().executor(),
        [release, &holding](std::shared_ptr<ServerCall> call) {
            return hold_all_but_hello(std::move(call), release, &holding);
        },
        {.max_connections = held_bound, .handshake_timeout = std::chrono::seconds(120)});
    ASSERT_TRUE(server.ok());
    {
        testing::TestListener listener(**server);
        HeldRow opened(listener, release, holding);
        int total = 0;
        for (const auto& group : row.groups) {
            for (int i = 0; i < group.count; ++i, ++total)
                ASSERT_TRUE(opened.open(group.address(i), group.kind))
                    << "connection " << i << " from " << group.address(i) << " not served";
        }
        const std::string expected = expected_marks(row.groups);
        // A call cut off ends on gRPC's threads, a moment after its connection closed.
        test_support::wait_until(
            [&] { return opened.seen(row.groups, false, expected) == expected; });
        EXPECT_EQ(opened.seen(row.groups, true), expected);
        EXPECT_EQ((*server)->connections_held(), std::min(std::size_t(total), held_bound));
    }
    (*server)->shutdown();
}

INSTANTIATE_TEST_SUITE_P(
    HeldConnections, HeldConnectionsRule,
    ::testing::Values(
        // A sender's open sends are calls in progress on connections of its own: a crowd of
        // bare connections, one from each address, loses its oldest instead, however few
        // each address holds.
        HeldCase{"BareFromManyAddressesSpareRunningCalls",
                 {{"127.0.0.2", Held::Running, held_share, 0},
                  {"127.0.1.*", Held::Bare, 7, held_share + 7 - int(held_bound)}}},
        // A host whose connections each made a call is past its share: it gives up its own
        // before a peer's connection that has not called yet.
        HeldCase{"CalledFloodLosesItsOwnBeforeAPeersNewConnection",
                 {{"127.0.0.3", Held::Called, int(held_bound) - 1, 1},
                  {"127.0.0.5", Held::Bare, 1, 0},
                  {"127.0.0.3", Held::Called, 1, 0}}},
        // A flood of bare prefaces from one host pushes out only its own: a peer's call in
        // progress, its connection that has made a call, another peer's connection before its
        // first call, and a newcomer after the flood all stay.
        HeldCase{"BareFloodLosesOnlyItsOwn",
                 {{"127.0.0.2", Held::Running, 1, 0},
                  {"127.0.0.2", Held::Called, 1, 0},
                  {"127.0.0.5", Held::Bare, 1, 0},
                  {"127.0.0.3", Held::Bare, 40, 36},
                  {"127.0.0.4", Held::Called, 1, 0}}},
        // Once every held connection has made a call, the host past its share makes room for
        // a newcomer with its oldest.
        HeldCase{"CalledFloodMakesRoomForANewcomer",
                 {{"127.0.0.2", Held::Called, 1, 0},
                  {"127.0.0.3", Held::Called, int(held_bound) - 1, 1},
                  {"127.0.0.4", Held::Called, 1, 0}}},
        // An address past its share gives up its oldest without a call in progress, even when
        // another holds more of those.
        HeldCase{"PastItsShareItsBareGoesBeforeItsCalls",
                 {{"127.0.0.3", Held::Running, held_share + 1, 0},
                  {"127.0.0.3", Held::Bare, 1, 1},
                  {"127.0.0.6", Held::Bare, 2, 0},
                  {"127.0.0.4", Held::Bare, 1, 0}}},
        // A crowd whose connections each made a call that has ended, one from each address,
        // holds nothing in progress: it loses its oldest, never a peer's running send.
        HeldCase{"EndedCallsFromManyAddressesSpareARunningSend",
                 {{"127.0.0.2", Held::Running, 1, 0},
                  {"127.0.1.*", Held::Called, int(held_bound) + 2, 3}}},
        // The same crowd against a peer's new connection whose first call has not come yet:
        // the crowd's oldest go, not the newcomer.
        HeldCase{"EndedCallsFromManyAddressesSpareAPeersNewConnection",
                 {{"127.0.1.*", Held::Called, int(held_bound) - 1, 3},
                  {"127.0.0.5", Held::Bare, 1, 0},
                  {"127.0.2.*", Held::Called, 3, 0}}},
        // A crowd whose calls are in progress but move nothing, one from each address: the
        // oldest of them go, never a peer's send whose chunks keep coming, however old.
        HeldCase{"StalledCallsFromManyAddressesSpareAMovingSend",
                 {{"127.0.0.2", Held::Moving, 1, 0},
                  {"127.0.1.*", Held::Running, int(held_bound) + 2, 3}}},
        // The same crowd around a peer's sends: the stalled calls go first, oldest first,
        // whether they came before or after the sends.
        HeldCase{"StalledCallsGoBeforeMovingSendsOldOrNew",
                 {{"127.0.1.*", Held::Running, 2, 2},
                  {"127.0.0.2", Held::Moving, 2, 0},
                  {"127.0.2.*", Held::Running, int(held_bound), 3},
                  {"127.0.0.3", Held::Moving, 1, 0}}},
        // A send over a slow link moves a chunk now and then, and a crowd whose calls begin
        // in between and move nothing after: however new they are, they go first.
        HeldCase{"CallsThatBeganAfterASlowSendsLastChunkGoFirst",
                 {{"127.0.0.2", Held::Crawling, 1, 0},
                  {"127.0.1.*", Held::Running, int(held_bound) + 2, 3}}}),
    [](const auto& info) { return info.param.name; });

// A connection that sends its preface but no settings is closed by gRPC once the handshake
// limit ends, and the count sees it go: the watch keeps no connection open.
TEST(HeldConnections, APrefaceWithoutSettingsEndsAtTheHandshakeLimit) {
    async::Runtime runtime(async::RuntimeOptions{.workers = 2});
    auto server = PeerServer::start(runtime.handle().executor(), echo_caller,
                                    {.handshake_timeout = std::chrono::milliseconds(300)});
    ASSERT_TRUE(server.ok());
    {
        testing::TestListener listener(**server);
        PrefaceFlood flood;
        flood.dial(listener, 3);
        EXPECT_TRUE(test_support::wait_until([&] { return flood.closed() == 3; }));
        EXPECT_TRUE(test_support::wait_until([&] { return (*server)->connections_held() == 0; }));
    }
    (*server)->shutdown();
}

}  // namespace
}  // namespace tavirin::service::api
