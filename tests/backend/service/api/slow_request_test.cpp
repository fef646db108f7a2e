// A request over a slow link: taken whole however long it takes while its bytes keep coming,
// and ended once they stop, whatever other calls on its connection do.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "async/runtime.hpp"
#include "async/select.hpp"
#include "async/task.hpp"
#include "file_requests.hpp"
#include "service/api/request_wait.hpp"
#include "service/api/wire_ids.hpp"
#include "service_fixture.hpp"
#include "support/files.hpp"
#include "support/raw_http2.hpp"
#include "support/wait.hpp"
#include "test_client.hpp"
#include "trickle_proxy.hpp"

namespace tavirin::service::api {
namespace {

using file_requests::chunk;
using file_requests::hash_of;
using file_requests::meta;

const DeviceId sender_id = 11;
const auto sender_ip = asio::ip::make_address("127.0.0.2");

// The wait limit of these tests; at the pace below each message takes several times as long,
// while bytes come every few hundredths of it.
constexpr auto wait_limit = std::chrono::seconds(1);
constexpr std::size_t message_len = 40'000;  // 2 s at 20 kB/s

std::string content(std::size_t n) {
    std::string out(n, '\0');
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>('a' + i % 26);
    return out;
}

::api::SendMessageReq text_message(const std::string& text, DeviceId from = sender_id,
                                   std::uint64_t ts = 5000) {
    ::api::SendMessageReq request;
    *request.mutable_id() = id_to_proto(from);
    request.mutable_ts()->set_inner(ts);
    request.set_text(text);
    return request;
}

void set_deadline(grpc::ClientContext& context) {
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
}

// The status of `request` sent over `stub`, given a minute.
grpc::Status send_text(::api::Api::Stub& stub, const ::api::SendMessageReq& request) {
    grpc::ClientContext context;
    set_deadline(context);
    ::api::SendMessageRep reply;
    return stub.SendMessage(&context, request, &reply);
}

// A stub whose calls cross `link`.
// A connection to the device's peer service from `from`, as a descriptor for a raw client.
int connect_from(const asio::ip::address& from, const testing::Device& device) {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.open(asio::ip::tcp::v4());
    socket.bind(asio::ip::tcp::endpoint(from, 0));
    socket.connect(asio::ip::tcp::endpoint(device.listener->address(), device.port()));
    return socket.release();
}

std::unique_ptr<::api::Api::Stub> stub_through(const testing::TrickleProxy& link) {
    return testing::stub_from("127.0.0.1", asio::ip::make_address("127.0.0.1"), link.port());
}

class SlowRequestTest : public ::testing::Test {
protected:
    SlowRequestTest() {
        device.service->chunk_wait_limit = wait_limit;
        EXPECT_TRUE(device.storage->add_peer_if_unknown(Peer{sender_id, "sender", sender_ip}));
    }

    // A stub whose calls cross a link of `pace` and reach the device from the sender's address.
    std::unique_ptr<::api::Api::Stub> stub_over(testing::LinkPace pace) {
        proxy = std::make_unique<testing::TrickleProxy>(device.listener->address(), device.port(),
                                                        sender_ip.to_string(), pace);
        return stub_through(*proxy);
    }
    // The answers of a file stream of `messages`, the stream ended or left open.
    static std::vector<::api::SendFileRep> file_answers(
        ::api::Api::Stub& stub, const std::vector<::api::SendFileReq>& messages, bool end) {
        grpc::ClientContext context;
        set_deadline(context);
        auto stream = stub.SendFile(&context);
        for (const auto& m : messages) stream->Write(m);
        if (end) stream->WritesDone();
        std::vector<::api::SendFileRep> answers;
        ::api::SendFileRep answer;
        while (stream->Read(&answer)) answers.push_back(answer);
        const grpc::Status status = stream->Finish();
        EXPECT_TRUE(status.ok()) << status.error_code() << " " << status.error_message();
        return answers;
    }
    std::string downloaded(const std::string& name) {
        return test_support::read_file(device.os->default_downloads() / name);
    }

    testing::Device device{DeviceId(22), "receiver"};
    std::unique_ptr<testing::TrickleProxy> proxy;
};

TEST_F(SlowRequestTest, ATextThatKeepsArrivingIsTakenWhole) {
    const std::string text = content(message_len);
    auto stub = stub_over({});
    const grpc::Status status = send_text(*stub, text_message(text));
    ASSERT_TRUE(status.ok()) << status.error_code() << " " << status.error_message();
    const TextList list = device.storage->subscribe_texts().get();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].second.text, text);
}

TEST_F(SlowRequestTest, AFileWhoseChunksKeepArrivingIsCommitted) {
    const std::string bytes = content(2 * message_len);
    auto stub = stub_over({});
    const auto answers =
        file_answers(*stub,
                     {meta("slow.bin", bytes.size()), chunk(bytes.substr(0, message_len)),
                      chunk(bytes.substr(message_len)), hash_of(bytes)},
                     true);
    ASSERT_FALSE(answers.empty());
    EXPECT_TRUE(answers.back().has_committed()) << answers.back().DebugString();
    EXPECT_TRUE(downloaded("slow.bin") == bytes) << "the file differs";
}

TEST_F(SlowRequestTest, ARequestWhoseBytesStopEnds) {
    const std::string bytes = content(message_len);
    // Half the message, then nothing: the call ends at the limit.
    const testing::LinkPace stops{.silent_after = message_len / 2};
    {
        SCOPED_TRACE("a text");
        auto stub = stub_over(stops);
        const grpc::Status status = send_text(*stub, text_message(bytes));
        EXPECT_EQ(status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
        EXPECT_EQ(status.error_message(), "no request in time");
        EXPECT_TRUE(device.storage->subscribe_texts().get().empty());
    }
    {
        SCOPED_TRACE("a file's chunk");
        auto stub = stub_over(stops);
        const auto answers =
            file_answers(*stub, {meta("stops.bin", bytes.size()), chunk(bytes)}, false);
        ASSERT_FALSE(answers.empty());
        EXPECT_EQ(answers.back().error(), "failed to receive next chunk");
    }
}

// A file offer that then stops, and a text that trickles over the same channel: the offer ends at
// its own limit, not once the text is in, and the text is taken whole.
TEST_F(SlowRequestTest, AStalledCallEndsAtItsLimitBesideOneThatTrickles) {
    const std::string text = content(2 * message_len);
    auto stub = stub_over({});
    grpc::ClientContext file_context;
    set_deadline(file_context);
    auto file = stub->SendFile(&file_context);
    ASSERT_TRUE(file->Write(meta("stalled.bin", message_len)));
    ::api::SendFileRep pos;
    ASSERT_TRUE(file->Read(&pos));
    ASSERT_TRUE(pos.has_pos()) << pos.DebugString();
    const auto stalled = std::chrono::steady_clock::now();

    grpc::Status text_status;
    std::jthread trickle([&] { text_status = send_text(*stub, text_message(text)); });
    ::api::SendFileRep answer;
    while (file->Read(&answer)) {
    }
    const std::chrono::duration<double> lived = std::chrono::steady_clock::now() - stalled;
    (void)file->Finish();
    // The text alone takes four times the limit over this link.
    EXPECT_LT(lived, wait_limit + std::chrono::seconds(2))
        << "the stalled call lived " << lived.count() << " s";
    EXPECT_EQ(answer.error(), "failed to receive next chunk");
    trickle.join();
    ASSERT_TRUE(text_status.ok()) << text_status.error_code() << " " << text_status.error_message();
    const TextList list = device.storage->subscribe_texts().get();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].second.text, text);
}

// A client that sends several calls at once over one channel has every one answered: those past
// the one a connection carries at a time wait their turn.
TEST_F(SlowRequestTest, SeveralCallsOverOneChannelAreAllAnswered) {
    const DeviceId local_id = 12;
    ASSERT_TRUE(device.storage->add_peer_if_unknown(
        Peer{local_id, "local", asio::ip::make_address("127.0.0.1")}));
    auto channel = grpc::CreateChannel("ipv4:127.0.0.1:" + std::to_string(device.port()),
                                       grpc::InsecureChannelCredentials());
    auto stub = ::api::Api::NewStub(channel);
    constexpr int calls = 8;
    std::vector<grpc::Status> statuses(calls);
    {
        std::vector<std::jthread> callers;
        for (int i = 0; i < calls; ++i)
            callers.emplace_back([&, i] {
                statuses[std::size_t(i)] =
                    send_text(*stub, text_message(content(message_len), local_id, 6000 + i));
            });
    }
    for (const auto& status : statuses)
        EXPECT_TRUE(status.ok()) << status.error_code() << " " << status.error_message();
    EXPECT_EQ(device.storage->subscribe_texts().get().size(), std::size_t(calls));
}

// A receiver whose peer service holds requests in progress within `options`' budget, and
// waits long for chunks, so that only the budget ends a request.
void serve_with_budget(testing::Device& device, PeerServerOptions options) {
    device.server = std::move(PeerServer::start(device.runtime.handle().executor(),
                                                api_route(device.service), std::move(options))
                                  .value());
    device.listener = std::make_unique<testing::TestListener>(*device.server);
    device.service->chunk_wait_limit = std::chrono::minutes(2);
    ASSERT_TRUE(device.storage->add_peer_if_unknown(Peer{sender_id, "sender", sender_ip}));
}

// Past the budget of requests in progress, the one whose bytes stopped goes, long before its
// wait ends, and one whose bytes keep coming is taken whole.
TEST(RequestBudget, PastItTheStalledRequestGoesFirst) {
    constexpr std::size_t budget = 3 << 19;
    // The paces' clock stands still until the test moves it, and counts the budget's looks.
    using Clock = std::chrono::steady_clock;
    std::atomic<Clock::time_point> now{Clock::now()};
    std::atomic<int> looks{0};
    testing::Device device{DeviceId(22), "receiver", false};
    serve_with_budget(device, {.request_budget = budget, .clock = [&] {
                                   ++looks;
                                   return now.load();
                               }});
    const auto over = [&](testing::LinkPace pace) {
        return std::make_unique<testing::TrickleProxy>(device.listener->address(), device.port(),
                                                       sender_ip.to_string(), pace);
    };
    const testing::LinkPace link{.piece = 64 << 10, .gap = std::chrono::milliseconds(10)};

    // Two thirds of the budget, then nothing, for ten seconds of the paces' clock.
    constexpr std::size_t stalled_len = 2 * budget / 3;
    auto stalled_link = over({.piece = link.piece, .gap = link.gap, .silent_after = stalled_len});
    auto stalled_stub = stub_through(*stalled_link);
    std::atomic<bool> stalled_ended{false};
    grpc::Status stalled_status;
    std::jthread stalled([&] {
        stalled_status = send_text(*stalled_stub, text_message(content(2 * stalled_len)));
        stalled_ended = true;
    });
    ASSERT_TRUE(test_support::wait_until([&] { return stalled_link->passed() >= stalled_len; }));
    const int seen_after = looks + 2;
    ASSERT_TRUE(test_support::wait_until([&] { return looks >= seen_after; }));
    now = now.load() + std::chrono::seconds(10);

    // The text fits the budget alone, not beside the stalled request.
    const std::string text = content(budget - budget / 8);
    // Over the budget for about half a second: the budget looks five times meanwhile.
    auto text_link = over({.piece = 16 << 10, .gap = std::chrono::milliseconds(10)});
    auto stub = stub_through(*text_link);
    const grpc::Status status = send_text(*stub, text_message(text, sender_id, 7000));
    ASSERT_TRUE(status.ok()) << status.error_code() << " " << status.error_message();
    EXPECT_TRUE(test_support::wait_until([&] { return stalled_ended.load(); }))
        << "the stalled request is still held";
    stalled.join();
    EXPECT_FALSE(stalled_status.ok());
    const TextList list = device.storage->subscribe_texts().get();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_TRUE(list[0].second.text == text) << "the text differs";
}

// A client that opens several calls at once on one connection, before it takes the server's
// limit, earns no pace with their bytes: past the budget its connection goes before one whose
// call's request moves.
TEST(RequestBudget, AConnectionOfSeveralCallsAtOnceGoesBeforeOneThatMoves) {
    constexpr std::size_t budget = 3 << 19;
    testing::Device device{DeviceId(22), "receiver", false};
    serve_with_budget(device, {.request_budget = budget});

    // Two calls, a third of the budget each at first, from the text's own address.
    test_support::RawHttp2Client eager(connect_from(sender_ip, device), false);
    std::vector<std::uint32_t> calls;
    for (int i = 0; i < 2; ++i) {
        calls.push_back(eager.open("/api.Api/SendMessage", 2 * budget));
        eager.allow(calls.back(), budget / 3);
    }
    const auto all_sent = [&] {
        return std::all_of(calls.begin(), calls.end(),
                           [&](std::uint32_t call) { return eager.sent(call) >= budget / 3; });
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!all_sent() && std::chrono::steady_clock::now() < deadline &&
           eager.step(std::chrono::milliseconds(20))) {
    }
    ASSERT_TRUE(all_sent());
    // From here on its calls keep sending, faster than the text below comes.
    std::atomic<bool> done{false};
    std::jthread sending([&] {
        do {
            for (const std::uint32_t call : calls) eager.allow(call, 32 << 10);
        } while (!done && eager.step(std::chrono::milliseconds(20)));
    });

    // The text fits the budget alone, not beside the two calls.
    const std::string text = content(budget - budget / 8);
    testing::TrickleProxy link(device.listener->address(), device.port(), sender_ip.to_string(),
                               {.piece = 16 << 10, .gap = std::chrono::milliseconds(10)});
    auto stub = stub_through(link);
    const grpc::Status status = send_text(*stub, text_message(text));
    EXPECT_TRUE(status.ok()) << status.error_code() << " " << status.error_message();
    EXPECT_TRUE(test_support::wait_until([&] { return eager.closed(); }))
        << "the connection of several calls is still held";
    done = true;
}

// A request given up half-way, its call cancelled and its connection kept, is held by nobody
// once the call has ended: a peer's text that fits the budget alone goes through beside it,
// and the idle connection stays.
TEST(RequestBudget, ACancelledRequestHoldsNothingOnceItsCallHasEnded) {
    constexpr std::size_t budget = 3 << 19;
    testing::Device device{DeviceId(22), "receiver", false};
    serve_with_budget(device, {.request_budget = budget});

    // Two thirds of the budget from another host, then the call is cancelled.
    test_support::RawHttp2Client idle(connect_from(asio::ip::make_address("127.0.0.3"), device),
                                      true);
    const std::uint32_t call = idle.open("/api.Api/SendMessage", budget);
    idle.allow(call, 2 * budget / 3);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (idle.sent(call) < 2 * budget / 3 && std::chrono::steady_clock::now() < deadline &&
           idle.step(std::chrono::milliseconds(20))) {
    }
    ASSERT_GE(idle.sent(call), 2 * budget / 3);
    idle.cancel(call);
    ASSERT_TRUE(idle.step(std::chrono::milliseconds(20)));

    // Half the budget from the peer, slowly: over the budget beside the cancelled request for
    // several of the budget's looks, were it still counted.
    const std::string text = content(budget / 2);
    testing::TrickleProxy link(device.listener->address(), device.port(), sender_ip.to_string(),
                               {.piece = 16 << 10, .gap = std::chrono::milliseconds(25)});
    auto stub = stub_through(link);
    grpc::Status status;
    std::atomic<bool> answered{false};
    std::jthread peer([&] {
        status = send_text(*stub, text_message(text));
        answered = true;
    });
    // Meanwhile the idle connection answers the server as a client does.
    while (!answered && idle.step(std::chrono::milliseconds(20))) {
    }
    peer.join();
    EXPECT_TRUE(status.ok()) << status.error_code() << " " << status.error_message();
    (void)idle.step(std::chrono::milliseconds(20));
    EXPECT_FALSE(idle.closed()) << "the idle connection was shut for a request nobody holds";
    const TextList list = device.storage->subscribe_texts().get();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_TRUE(list[0].second.text == text) << "the text differs";
}

// A host that fills a request faster than a peer's text comes, past the budget, costs only
// itself: the address holding the most gives up its own first, however fast its bytes come.
TEST(RequestBudget, AHostThatFillsItsRequestsFastCostsOnlyItsOwn) {
    constexpr std::size_t budget = 3 << 18;
    testing::Device device{DeviceId(22), "receiver", false};
    serve_with_budget(device, {.request_budget = budget});

    // The peer's text, a third of the budget, comes slowly.
    const std::string text = content(budget / 3);
    testing::TrickleProxy link(device.listener->address(), device.port(), sender_ip.to_string(),
                               {.piece = 8 << 10, .gap = std::chrono::milliseconds(50)});
    auto stub = stub_through(link);
    grpc::Status status;
    std::jthread peer([&] { status = send_text(*stub, text_message(text)); });
    ASSERT_TRUE(test_support::wait_until([&] { return link.passed() >= budget / 12; }));

    // Another host's request, larger than the budget, forty times as fast: past the budget it
    // always holds more than the text, which is still on its way.
    testing::TrickleProxy fast(device.listener->address(), device.port(), "127.0.0.3",
                               {.piece = 64 << 10, .gap = std::chrono::milliseconds(10)});
    auto host = stub_through(fast);
    const grpc::Status flooded =
        send_text(*host, text_message(content(4 * budget), DeviceId(13), 8000));
    EXPECT_EQ(flooded.error_code(), grpc::StatusCode::UNAVAILABLE) << flooded.error_message();
    peer.join();
    EXPECT_TRUE(status.ok()) << status.error_code() << " " << status.error_message();
    const TextList list = device.storage->subscribe_texts().get();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_TRUE(list[0].second.text == text) << "the text differs";
}

// Only bytes beyond what a connection's control frames bring (keep-alive pings and their
// answers, a few dozen in the limit) keep a request waiting, and only while they are its own.
TEST(RequestStalls, OnlyMoreThanTheControlFramesKeepsARequestWaiting) {
    async::Runtime runtime{async::RuntimeOptions{.workers = 1}};
    const auto limit = std::chrono::milliseconds(200);
    struct Case {
        const char* what;
        double per_limit;  // bytes that arrive in each span of the limit, evenly
        bool shared;       // every other look, the connection carries another call too
        bool stalls;
    };
    const Case cases[] = {
        {"nothing arrives", 0, false, true},
        {"pings arrive", 100, false, true},
        {"a slow request arrives", 2000, false, false},
        {"bytes arrive while another call shares the connection", 2000, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto began = std::chrono::steady_clock::now();
        int looks = 0;
        ArrivedBytes arrived = [&]() -> std::optional<std::uint64_t> {
            if (c.shared && ++looks % 2 == 0) return std::nullopt;
            const std::chrono::duration<double> since = std::chrono::steady_clock::now() - began;
            return static_cast<std::uint64_t>(c.per_limit * since / limit);
        };
        auto ended = async::block_on(
            runtime.handle(), async::with_timeout(5 * limit, request_stalls(arrived, limit)));
        ASSERT_TRUE(ended.ok());
        EXPECT_EQ(ended->has_value(), c.stalls);
    }
    runtime.shutdown();
}

}  // namespace
}  // namespace tavirin::service::api
