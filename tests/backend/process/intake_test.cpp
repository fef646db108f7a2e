// The intake of the peer port over loopback: which protocol each first write goes to, the
// greeting, and connections that never show a protocol.

#include "process/intake.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <asio/read.hpp>
#include <asio/write.hpp>

#include "api2/connection.hpp"
#include "api2/frame.hpp"
#include "async/select.hpp"
#include "backend/service/api/test_client.hpp"
#include "core/proto_codec.hpp"
#include "core/ta_error.hpp"
#include "process/log_target.hpp"
#include "process_fixture.hpp"
#include "service/api/peer_address.hpp"
#include "service/api/peer_port.hpp"
#include "service/api/peer_server.hpp"
#include "service/api/wire_ids.hpp"
#include "support/open_descriptors.hpp"
#include "support/real_io_errors.hpp"
#include "support/self_child.hpp"

namespace tavirin::process {
namespace {

using test_support::open_descriptors;
using testing::ProcessLog;
using testing::TestDevice;
using testing::wait_until;

const DeviceId own_id = absl::MakeUint128(7, 1);
const DeviceId peer_id = absl::MakeUint128(3, 9);

std::string frame_of(const api2::Msg& msg) {
    std::vector<std::uint8_t> frame;
    EXPECT_FALSE(api2::encode_frame(msg, frame));
    return std::string(frame.begin(), frame.end());
}

api2::Msg control_req(std::uint64_t id, DeviceId device, std::string name) {
    api2::Msg msg;
    msg.set_id(id);
    *msg.mutable_open_control_req()->mutable_device_id() = service::api::id_to_proto(device);
    msg.mutable_open_control_req()->set_device_name(std::move(name));
    return msg;
}

// Greets as the peer over `socket` and expects the device's answer to open the control link.
void expect_greeting_answered(TestDevice& device, asio::ip::tcp::socket socket,
                              std::chrono::seconds limit) {
    asio::write(socket, asio::buffer(frame_of(control_req(1, peer_id, "phone"))));
    auto peer_side = make_stream(std::make_shared<TcpStream>(std::move(socket), nullptr));
    auto reply = device.run(async::with_timeout(limit, api2::recv_msg(peer_side.reader)));
    ASSERT_TRUE(reply.has_value());
    ASSERT_TRUE(reply->ok()) << reply->error().text();
    EXPECT_TRUE(reply->value().has_open_control_rep());
}

api2::Msg data_req(std::uint64_t id, DeviceId device, TransportId transport) {
    api2::Msg msg;
    msg.set_id(id);
    *msg.mutable_open_data_req()->mutable_device_id() = service::api::id_to_proto(device);
    *msg.mutable_open_data_req()->mutable_transport_id() = service::api::id_to_proto(transport);
    return msg;
}

// A device whose listener runs on 127.0.0.1 (a port of the system's choice), with both queues
// in the test's hands, or with the api2 queue served by the real acceptor.
class Intake : public ::testing::Test {
protected:
    enum class Route { None, Api1, Api2 };

    explicit Intake(StorageLimits limits = {}) : device(own_id, "desk", limits) {}

    void listen(IntakeLimits limits = {}, bool serve_api2 = false) {
        asio::ip::tcp::acceptor acceptor(device.rt().context());
        const asio::ip::tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
        acceptor.open(at.protocol());
        acceptor.bind(at);
        acceptor.listen(1024);
        endpoint = acceptor.local_endpoint();
        listener_fd = acceptor.native_handle();
        auto [api1_tx, api1_rx] = make_connection_queue();
        auto [api2_tx, api2_rx] = make_connection_queue();
        api1 = std::make_unique<ConnectionReceiver>(std::move(api1_rx));
        if (serve_api2) {
            device.start(accept_api2_connections(device.storage, std::move(api2_rx)));
        } else {
            api2 = std::make_unique<ConnectionReceiver>(std::move(api2_rx));
        }
        device.start(accept_on(std::move(acceptor), api1_tx, api2_tx,
                               device.storage->peer_sockets(), limits));
    }

    // A connection to the listener, `from` another loopback address when given: another host,
    // as the listener sees it.
    asio::ip::tcp::socket dial(const char* from = nullptr) {
        // On the device's context, so that a test can also drive it as a TcpStream.
        asio::ip::tcp::socket socket(device.rt().context());
        if (from != nullptr) {
            socket.open(asio::ip::tcp::v4());
            socket.bind({asio::ip::make_address(from), 0});
        }
        socket.connect(endpoint);
        socket.set_option(asio::ip::tcp::no_delay(true));
        return socket;
    }

    // The queue the next connection arrives on, within `limit`.
    std::pair<Route, std::optional<IncomingConnection>> next_route(
        std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        auto got = device.run(async::with_timeout(limit, async::select(api1->pop(), api2->pop())));
        if (!got) return {Route::None, std::nullopt};
        if (got->index() == 0) return {Route::Api1, std::move(std::get<0>(*got))};
        return {Route::Api2, std::move(std::get<1>(*got))};
    }

    static std::string buffered(const IncomingConnection& connection) {
        auto bytes = connection.stream.reader.buffered();
        return std::string(bytes.begin(), bytes.end());
    }

    TestDevice device;
    asio::ip::tcp::endpoint endpoint;
    int listener_fd = -1;
    std::unique_ptr<ConnectionReceiver> api1;
    std::unique_ptr<ConnectionReceiver> api2;
};

TEST_F(Intake, FirstWritesGoToTheirProtocol) {
    ProcessLog log;
    listen();
    const std::string greeting = frame_of(control_req(5, peer_id, "phone"));
    const std::string preface(service::api::http2_client_preface);
    struct Case {
        const char* what;
        std::vector<std::string> writes;
        bool close_after;
        Route route;
        std::string buffered;  // what the taker reads first
    };
    const std::vector<Case> cases = {
        {"whole greeting", {greeting}, false, Route::Api2, greeting},
        {"greeting and more", {greeting + "tail"}, false, Route::Api2, greeting + "tail"},
        {"greeting split in two writes",
         {greeting.substr(0, 6), greeting.substr(6)},
         false,
         Route::Api2,
         greeting},
        {"length 0", {std::string(4, '\0')}, false, Route::Api2, std::string(4, '\0')},
        {"3 bytes, then the end", {std::string(3, '\0')}, true, Route::Api1, std::string(3, '\0')},
        {"immediate close", {}, true, Route::Api1, ""},
        {"HTTP/2 preface", {preface}, false, Route::Api1, preface},
        {"preface split in two writes",
         {preface.substr(0, 5), preface.substr(5)},
         false,
         Route::Api1,
         preface.substr(0, 5)},
        {"preface begun, then the end",
         {preface.substr(0, 5)},
         true,
         Route::Api1,
         preface.substr(0, 5)},
        {"length beyond what came, then the end",
         {greeting.substr(0, greeting.size() - 1)},
         true,
         Route::Api1,
         greeting.substr(0, greeting.size() - 1)},
        {"length beyond the read buffer",
         {std::string("\0\0\x30\0", 4) + "abc"},
         false,
         Route::Api1,
         std::string("\0\0\x30\0", 4) + "abc"},
        {"not a message",
         {std::string("\0\0\0\x02\xff\xff", 6)},
         false,
         Route::Api1,
         std::string("\0\0\0\x02\xff\xff", 6)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto socket = dial();
        for (std::size_t i = 0; i < c.writes.size(); ++i) {
            if (i > 0) {
                // An incomplete frame or preface is not routed while it waits for its rest.
                ASSERT_EQ(next_route(std::chrono::milliseconds(200)).first, Route::None);
            }
            asio::write(socket, asio::buffer(c.writes[i]));
        }
        if (c.close_after) socket.shutdown(asio::ip::tcp::socket::shutdown_send);
        auto [route, connection] = next_route();
        ASSERT_EQ(route, c.route);
        if (c.route == Route::Api2) {
            EXPECT_EQ(buffered(*connection), c.buffered);
        } else {
            EXPECT_TRUE(buffered(*connection).starts_with(c.buffered));
        }
    }
    EXPECT_TRUE(log.has("trace [accept_tcp_connections][127.0.0.1] api2"));
    EXPECT_TRUE(log.has("trace [accept_tcp_connections][127.0.0.1] api1"));
}

TEST_F(Intake, ControlGreetingIsAnsweredAndItsConnectionFiled) {
    listen({}, true);
    auto socket = dial();
    api2::Msg rename;
    rename.set_id(77);
    rename.set_set_name_pub("phone 2");
    // The publication behind the greeting is the first thing the control connection reads.
    asio::write(socket,
                asio::buffer(frame_of(control_req(41, peer_id, "phone")) + frame_of(rename)));

    auto peer_side = make_stream(std::make_shared<TcpStream>(std::move(socket), nullptr));
    auto reply = device.run(api2::recv_msg(peer_side.reader));
    ASSERT_TRUE(reply.ok()) << reply.error().text();
    EXPECT_EQ(reply->id(), 41u);
    ASSERT_TRUE(reply->has_open_control_rep());
    EXPECT_EQ(service::api::id_from_proto(reply->open_control_rep().device_id()), own_id);
    EXPECT_EQ(reply->open_control_rep().device_name(), "desk");

    EXPECT_TRUE(wait_until([&] {
        auto known = device.storage->device_by_id(peer_id);
        return known && known->connection && known->name == "phone 2";
    }));
}

TEST_F(Intake, RefusedGreetingsGetNoAnswer) {
    ProcessLog log;
    listen({}, true);
    struct Case {
        const char* what;
        std::string bytes;
        std::string line;
    };
    api2::Msg no_transport = data_req(3, peer_id, 1);
    no_transport.mutable_open_data_req()->clear_transport_id();
    const std::vector<Case> cases = {
        {"own id", frame_of(control_req(2, own_id, "me")),
         R"(error failed to accept, Other("this is me"))"},
        {"length 0", std::string(4, '\0'),
         R"(error failed to accept, Other("expected a greeting reply, got Msg { id: 0, inner: None }"))"},
        {"data greeting without transport id", frame_of(no_transport), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto socket = dial();
        asio::write(socket, asio::buffer(c.bytes));
        char byte;
        std::error_code error;
        // Closed without a word.
        const std::size_t n = asio::read(socket, asio::buffer(&byte, 1), error);
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(error, asio::error::eof);
        if (!c.line.empty()) {
            EXPECT_TRUE(log.has(c.line));
        }
    }
    EXPECT_EQ(log.count_prefix("error failed to accept, "), cases.size());
    EXPECT_FALSE(device.storage->device_by_id(own_id));
}

TEST_F(Intake, DataGreetingIsAnsweredAndParkedForItsTransfer) {
    listen({}, true);
    const TransportId transport = absl::MakeUint128(1, 2);
    auto socket = dial();
    asio::write(socket, asio::buffer(frame_of(data_req(9, peer_id, transport))));
    auto peer_side = make_stream(std::make_shared<TcpStream>(std::move(socket), nullptr));
    auto reply = device.run(api2::recv_msg(peer_side.reader));
    ASSERT_TRUE(reply.ok());
    EXPECT_EQ(reply->id(), 9u);
    EXPECT_TRUE(reply->has_open_data_rep());

    auto parked = device.run(async::with_timeout(
        std::chrono::seconds(5), device.storage->take_transport(peer_id, transport)));
    ASSERT_TRUE(parked.has_value());
    // The parked stream is the dialler's connection.
    auto echo = [](Stream& from, StreamReader& to) -> asio::awaitable<char> {
        char byte = 0;
        const std::error_code written = co_await from.writer.write_all(asio::buffer("x", 1));
        if (written) co_return 0;
        const std::error_code read = co_await to.read_exact(asio::buffer(&byte, 1));
        co_return read ? 0 : byte;
    };
    EXPECT_EQ(device.run(echo(*parked, peer_side.reader)), 'x');
}

// Answers every call with a HelloRep whose name is the caller's address.
asio::awaitable<void> echo_caller(std::shared_ptr<service::api::ServerCall> call) {
    for (;;) {
        auto more = co_await call->read();
        if (!more) break;
    }
    ::api::HelloRep reply;
    const auto caller = service::api::caller_address(call->peer());
    reply.set_name(caller ? caller->to_string() : "unknown: " + call->peer());
    std::string bytes;
    encode(reply, bytes);
    call->write_and_finish(std::move(bytes), grpc::Status::OK);
}

// What the round's peer server does with the connections the intake routes to it.
asio::awaitable<void> hand_over_all(ConnectionReceiver connections,
                                    std::shared_ptr<service::api::PeerServer> server) {
    for (;;) {
        auto next = co_await connections.pop();
        if (!next) co_return;
        server->hand_over(std::move(*next));
    }
}

TEST_F(Intake, Http2ReachesThePeerServerWithItsCaller) {
    auto started = service::api::PeerServer::start(device.rt().executor(), echo_caller);
    ASSERT_TRUE(started.ok());
    std::shared_ptr<service::api::PeerServer> server = std::move(*started);
    listen();
    device.start(hand_over_all(std::move(*api1), server));
    for (const std::string from : {"127.0.0.2", "127.0.0.3"}) {
        auto stub = service::api::testing::stub_from(from, endpoint.address(), endpoint.port());
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
        ::api::HelloRep reply;
        const grpc::Status status = stub->Hello(&context, ::api::HelloReq(), &reply);
        ASSERT_TRUE(status.ok()) << status.error_message();
        EXPECT_EQ(reply.name(), from);
    }
    server->shutdown();
}

// Past the cap the oldest silent connection is closed to make room, the others when the
// first-bytes limit ends them; every descriptor comes back and the port still serves.
TEST_F(Intake, SilentConnectionsCannotHoldThePort) {
    ProcessLog log;
    const IntakeLimits limits{.first_bytes_timeout = std::chrono::seconds(1),
                              .max_unclassified = 64};
    listen(limits, true);
    const std::size_t before = open_descriptors();
    std::vector<asio::ip::tcp::socket> idle;
    for (int i = 0; i < 300; ++i) idle.push_back(dial());
    ASSERT_TRUE(wait_until([&] {
        return log.count(
                   "trace [accept_tcp_connections][127.0.0.1] incoming connection candidate") ==
               300;
    }));
    // Ours: the 300 dialled ends; theirs: at most the cap.
    EXPECT_LE(open_descriptors(), before + 300 + 64 + 4);
    EXPECT_EQ(log.count("trace [accept_tcp_connections][127.0.0.1] too many connections without "
                        "a protocol yet, the oldest closed"),
              300u - 64u);
    EXPECT_TRUE(wait_until([&] {
        return log.count_prefix("trace [accept_tcp_connections][127.0.0.1] no protocol shown") ==
               64;
    }));
    EXPECT_TRUE(wait_until([&] { return open_descriptors() <= before + 300; }));
    idle.clear();
    EXPECT_TRUE(wait_until([&] { return open_descriptors() <= before; }));

    auto socket = dial();
    asio::write(socket, asio::buffer(frame_of(control_req(1, peer_id, "phone"))));
    auto peer_side = make_stream(std::make_shared<TcpStream>(std::move(socket), nullptr));
    auto reply =
        device.run(async::with_timeout(std::chrono::seconds(5), api2::recv_msg(peer_side.reader)));
    ASSERT_TRUE(reply.has_value());
    EXPECT_TRUE(reply->ok());
}

// A host that keeps the unclassified places full of silent connections (and of connections
// that show only the start of the HTTP/2 preface) cannot keep a peer's greeting out: the
// newcomer pushes the oldest out, and the greeting is answered while the flood still holds.
TEST_F(Intake, AGreetingIsAnsweredDuringAFloodOfSilentConnections) {
    ProcessLog log;
    const IntakeLimits limits{.first_bytes_timeout = std::chrono::seconds(60),
                              .max_unclassified = 64};
    listen(limits, true);
    const std::string preface(service::api::http2_client_preface);
    std::vector<asio::ip::tcp::socket> flood;
    for (int i = 0; i < 150; ++i) {
        flood.push_back(dial());
        if (i % 2 == 1) asio::write(flood.back(), asio::buffer(preface.substr(0, 1 + i % 23)));
    }
    ASSERT_TRUE(wait_until([&] {
        return log.count(
                   "trace [accept_tcp_connections][127.0.0.1] too many connections without "
                   "a protocol yet, the oldest closed") == 150u - 64u;
    }));
    // No part of a preface reached the peer service.
    EXPECT_FALSE(
        device.run(async::with_timeout(std::chrono::milliseconds(0), api1->pop())).has_value());

    expect_greeting_answered(device, dial(), std::chrono::seconds(5));
}

// A peer whose greeting comes a little after its connect (a busy client, a slow link) keeps its
// place while another host floods the port faster than that: the address that holds the most
// places gives up its oldest, so the flood pushes out only its own connections.
TEST_F(Intake, APeerWhoseGreetingComesLateOutlastsAFloodFromAnotherHost) {
    ProcessLog log;
    const IntakeLimits limits{.first_bytes_timeout = std::chrono::seconds(60),
                              .max_unclassified = 16};
    listen(limits, true);
    auto phone = dial("127.0.0.2");
    ASSERT_TRUE(wait_until([&] {
        return log.count(
                   "trace [accept_tcp_connections][127.0.0.2] incoming connection candidate") == 1;
    }));
    std::vector<asio::ip::tcp::socket> flood;
    for (int i = 0; i < 64; ++i) flood.push_back(dial("127.0.0.3"));
    const auto pushed_out = [&](const std::string& from) {
        return log.count("trace [accept_tcp_connections][" + from +
                         "] too many connections without a protocol yet, the oldest closed");
    };
    ASSERT_TRUE(wait_until(
        [&] { return pushed_out("127.0.0.2") + pushed_out("127.0.0.3") == 64u + 1u - 16u; }));
    EXPECT_EQ(pushed_out("127.0.0.2"), 0u);

    expect_greeting_answered(device, std::move(phone), std::chrono::seconds(5));
}

// The intake of a device whose list holds at most `cap` known devices.
class IntakeAtTheBound : public Intake {
protected:
    static constexpr std::size_t cap = 4;

    IntakeAtTheBound() : Intake(StorageLimits{.max_known_devices = cap}) {}

    // Greets as `id` from `from`: the peer's end and the first answer (none when the connection
    // ended without one).
    std::pair<Stream, std::optional<api2::Msg>> greet(const char* from, DeviceId id) {
        auto socket = dial(from);
        asio::write(socket, asio::buffer(frame_of(control_req(1, id, "device"))));
        auto peer_side = make_stream(std::make_shared<TcpStream>(std::move(socket), nullptr));
        auto reply = device.run(
            async::with_timeout(std::chrono::seconds(5), api2::recv_msg(peer_side.reader)));
        EXPECT_TRUE(reply.has_value()) << "neither answered nor closed";
        if (!reply || !*reply) return {std::move(peer_side), std::nullopt};
        return {std::move(peer_side), std::move(reply->value())};
    }
};

// A host that greets with a made-up id on each connection, closed after the answer, fills the
// list; a device never seen before is still answered, keeps its connection and is listed,
// whether it greets from another address or from the flooding one.
TEST_F(IntakeAtTheBound, ANewDeviceIsListedAfterAFloodOfMadeUpIds) {
    listen({}, true);
    for (std::uint64_t i = 1; i <= 3 * cap; ++i) {
        auto [flood, answer] = greet("127.0.0.3", absl::MakeUint128(0xF100D, i));
        ASSERT_TRUE(answer && answer->has_open_control_rep()) << i;
    }
    ASSERT_TRUE(wait_until([&] {
        return device.storage->device_by_id(absl::MakeUint128(0xF100D, 3 * cap)).has_value();
    }));
    struct Case {
        const char* from;
        DeviceId id;
    };
    for (const Case c : {Case{"127.0.0.2", peer_id}, Case{"127.0.0.3", absl::MakeUint128(9, 9)}}) {
        SCOPED_TRACE(c.from);
        auto [peer, answer] = greet(c.from, c.id);
        ASSERT_TRUE(answer && answer->has_open_control_rep());
        // The connection carries what follows the greeting: it was kept.
        api2::Msg rename;
        rename.set_id(2);
        rename.set_set_name_pub("renamed");
        ASSERT_FALSE(device.run(api2::send_msg(peer.writer, rename)));
        EXPECT_TRUE(wait_until([&] {
            auto known = device.storage->device_by_id(c.id);
            return known && known->name == "renamed" && known->connection &&
                   !known->connection->is_closed();
        }));
        EXPECT_EQ(device.storage->subscribe_devices().get().size(), cap);
    }
}

// When every known device holds records a new one is refused before anything is answered: it
// reads the end of the connection, not an answer followed by the end.
TEST_F(IntakeAtTheBound, ANewDeviceThatCannotBeKeptIsRefusedBeforeTheAnswer) {
    ProcessLog log;
    std::vector<Device> stored;
    for (DeviceId id = 10; id < 10 + cap; ++id) {
        stored.push_back({id, "stored"});
        device.storage->add_text(TextMessage{.peer = id, .text = "hi"});
    }
    device.storage->restore_devices(std::move(stored));
    listen({}, true);
    auto [peer, answer] = greet("127.0.0.2", peer_id);
    EXPECT_FALSE(answer) << answer->DebugString();
    EXPECT_TRUE(wait_until(
        [&] { return log.has(R"(error failed to accept, Other("too many known devices"))"); }));
    EXPECT_FALSE(device.storage->device_by_id(peer_id));
    // A known device is answered as ever.
    auto [known, known_answer] = greet("127.0.0.2", 12);
    EXPECT_TRUE(known_answer && known_answer->has_open_control_rep());
}

// A listening socket that fails under the loop (here: shut down, so that the wait ends with
// EINVAL) is opened again on the same address and port after a pause, and serves again.
TEST_F(Intake, AFailedListenerIsOpenedAgain) {
    ProcessLog log;
    listen({}, true);
    ASSERT_EQ(::shutdown(listener_fd, SHUT_RDWR), 0);
    ASSERT_TRUE(wait_until([&] {
        return log.has(
            "error [accept_tcp_connections] accept failed, listening again, Invalid argument (os "
            "error 22)");
    }));
    std::optional<asio::ip::tcp::socket> socket;
    ASSERT_TRUE(wait_until([&] {
        asio::ip::tcp::socket attempt(device.rt().context());
        std::error_code error;
        attempt.connect(endpoint, error);
        if (!error) socket.emplace(std::move(attempt));
        return !error;
    }));
    expect_greeting_answered(device, std::move(*socket), std::chrono::seconds(5));
}

// The listener under a real exhaustion of descriptors, in a child process of its own with a
// small RLIMIT_NOFILE: the child reports its port and its log lines, the test fills the
// child's descriptor table with connections, closes them, and then a greeting must be answered.
TEST(IntakeChild, DISABLED_ListensUnderASmallDescriptorLimit) {
    if (!test_support::is_self_child()) GTEST_SKIP() << "runs only as the child of another test";
    net::install_log_config(spdlog::level::off, {{"tavirin::process", spdlog::level::info}},
                            {std::make_shared<test_support::ChildLogSink>()});
    TestDevice device{own_id, "desk"};
    asio::ip::tcp::acceptor acceptor(device.rt().context(),
                                     {asio::ip::make_address("127.0.0.1"), 0});
    acceptor.listen(1024);
    const auto port = acceptor.local_endpoint().port();
    auto [api1_tx, api1_rx] = make_connection_queue();
    auto [api2_tx, api2_rx] = make_connection_queue();
    // What the peer service would do with what is not api2: here, close it.
    auto drop_all = [](ConnectionReceiver queue) -> asio::awaitable<void> {
        for (;;) {
            auto next = co_await queue.pop();
            if (!next) co_return;
        }
    };
    device.start(drop_all(std::move(api1_rx)));
    device.start(accept_api2_connections(device.storage, std::move(api2_rx)));
    device.start(accept_on(std::move(acceptor), api1_tx, api2_tx, device.storage->peer_sockets()));
    test_support::child_report("port " + std::to_string(port));
    // The sanitizers check a dynamic type the first time they meet it, with a pipe of their
    // own that a full table refuses: the parent first shows us every path with room to spare.
    ASSERT_EQ(test_support::child_read_from_parent(), 'l');
    net::logger(process_log_target)
        ->error("warming up, {}", error_from_io(test_support::real_connection_refused()).text());
    const auto timed = device.run(
        async::with_timeout(std::chrono::seconds(5), async::sleep(std::chrono::milliseconds(1))));
    ASSERT_TRUE(timed.has_value());
    // Room for a few connections beyond what the process holds already.
    const rlim_t room = open_descriptors() + 16;
    const rlimit limit{room, room};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    test_support::child_report("limited");
    test_support::child_wait_for_parent();
}

TEST(IntakeUnderDescriptorLimit, TheListenerOutlivesAFullDescriptorTable) {
    test_support::SelfChild child("IntakeChild.DISABLED_ListensUnderASmallDescriptorLimit");
    ASSERT_TRUE(child.started());
    const auto port_line = child.wait_for_line("port ", std::chrono::seconds(30));
    ASSERT_TRUE(port_line);
    const asio::ip::tcp::endpoint at(asio::ip::make_address("127.0.0.1"),
                                     static_cast<std::uint16_t>(std::stoi(port_line->substr(5))));
    TestDevice dialler{peer_id, "phone"};
    auto greet = [&] {
        asio::ip::tcp::socket socket(dialler.rt().context());
        socket.connect(at);
        expect_greeting_answered(dialler, std::move(socket), std::chrono::seconds(10));
    };
    // Every path once with room to spare: a greeting, and connections that end unclassified.
    greet();
    {
        std::vector<asio::ip::tcp::socket> practice;
        for (int i = 0; i < 4; ++i) {
            practice.emplace_back(dialler.rt().context());
            practice.back().connect(at);
        }
    }
    ASSERT_TRUE(child.send('l'));
    ASSERT_TRUE(child.wait_for_line("limited", std::chrono::seconds(10)));

    std::vector<asio::ip::tcp::socket> flood;
    for (int i = 0; i < 64; ++i) {
        flood.emplace_back(dialler.rt().context());
        flood.back().connect(at);
    }
    ASSERT_TRUE(child.wait_for_line(
        "error [accept_tcp_connections] accept failed, Too many open files (os error 24)",
        std::chrono::seconds(10)));
    flood.clear();
    greet();
    // Reported once, however often the accept failed.
    EXPECT_EQ(child.count_lines("error [accept_tcp_connections] accept failed"), 1u);
    EXPECT_EQ(child.finish(), 0);
}

}  // namespace
}  // namespace tavirin::process
