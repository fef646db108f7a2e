// A request over a slow link: taken whole however long it takes while its bytes keep coming,
// and ended once they stop.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "async/runtime.hpp"
#include "async/select.hpp"
#include "async/task.hpp"
#include "file_requests.hpp"
#include "service/api/request_wait.hpp"
#include "service/api/wire_ids.hpp"
#include "service_fixture.hpp"
#include "support/files.hpp"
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

::api::SendMessageReq text_message(const std::string& text) {
    ::api::SendMessageReq request;
    *request.mutable_id() = id_to_proto(sender_id);
    request.mutable_ts()->set_inner(5000);
    request.set_text(text);
    return request;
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
        return testing::stub_from("127.0.0.1", asio::ip::make_address("127.0.0.1"), proxy->port());
    }
    static void set_deadline(grpc::ClientContext& context) {
        context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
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
    grpc::ClientContext context;
    set_deadline(context);
    ::api::SendMessageRep reply;
    const grpc::Status status = stub->SendMessage(&context, text_message(text), &reply);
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
        grpc::ClientContext context;
        set_deadline(context);
        ::api::SendMessageRep reply;
        const grpc::Status status = stub->SendMessage(&context, text_message(bytes), &reply);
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

// Only bytes beyond what a connection's control frames bring (keep-alive pings and their
// answers, a few dozen in the limit) keep a request waiting.
TEST(RequestStalls, OnlyMoreThanTheControlFramesKeepsARequestWaiting) {
    async::Runtime runtime{async::RuntimeOptions{.workers = 1}};
    const auto limit = std::chrono::milliseconds(200);
    struct Case {
        const char* what;
        double per_limit;  // bytes that arrive in each span of the limit, evenly
        bool stalls;
    };
    const Case cases[] = {
        {"nothing arrives", 0, true},
        {"pings arrive", 100, true},
        {"a slow request arrives", 2000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto began = std::chrono::steady_clock::now();
        ArrivedBytes arrived = [&]() -> std::optional<std::uint64_t> {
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
