// A call whose request stops coming ends once nothing of it has come for the request wait
// limit, whatever the method and however far the request came.

#include <grpcpp/generic/generic_stub.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "core/proto_codec.hpp"
#include "service_fixture.hpp"
#include "test_client.hpp"

namespace tavirin::service::api::testing {
namespace {

// How a call that never ends its request ends: its status, and how long it took.
struct Ended {
    grpc::Status status;
    std::chrono::steady_clock::duration after;
};

// Starts a call of `method`, sends `message` if any, and never ends the request: waits, reading
// what comes, until the server ends the call or the client's own deadline of 30 s passes.
Ended call_without_end(grpc::Channel& channel, const std::string& method,
                       const std::optional<std::string>& message) {
    grpc::GenericStub stub(channel.shared_from_this());
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    grpc::CompletionQueue queue;
    const auto began = std::chrono::steady_clock::now();
    auto call = stub.PrepareCall(&context, method, &queue);
    const auto step = [&queue] {
        void* tag = nullptr;
        bool ok = false;
        return queue.Next(&tag, &ok) && ok;
    };
    call->StartCall(nullptr);
    bool open = step();
    if (open && message) {
        grpc::Slice slice(message->data(), message->size());
        grpc::ByteBuffer bytes(&slice, 1);
        call->Write(bytes, nullptr);
        open = step();
    }
    grpc::ByteBuffer reply;
    while (open) {
        call->Read(&reply, nullptr);
        open = step();
    }
    Ended ended;
    call->Finish(&ended.status, nullptr);
    (void)step();
    ended.after = std::chrono::steady_clock::now() - began;
    queue.Shutdown();
    void* tag = nullptr;
    bool ok = false;
    while (queue.Next(&tag, &ok)) {
    }
    return ended;
}

std::string encoded(const google::protobuf::MessageLite& message) {
    std::string bytes;
    encode(message, bytes);
    return bytes;
}

TEST(UnendedRequest, ACallWhoseRequestStopsComingEnds) {
    struct Case {
        const char* what;
        std::string method;
        std::optional<std::string> message;
    };
    ::api::SendMessageReq text;
    text.set_text("hello");
    const Case cases[] = {
        {"a file stream without its first message", "/api.Api/SendFile", std::nullopt},
        {"a unary call without its message", "/api.Api/SendMessage", std::nullopt},
        {"a unary call with its message and without its end", "/api.Api/SendMessage",
         encoded(text)},
        {"a greeting with its message and without its end", "/api.Api/Hello",
         encoded(::api::HelloReq())},
    };
    Device device(DeviceId(1));
    device.service->chunk_wait_limit = std::chrono::milliseconds(300);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto channel = channel_from("127.0.0.2", device.listener->address(), device.port());
        const Ended ended = call_without_end(*channel, c.method, c.message);
        EXPECT_LT(ended.after, std::chrono::seconds(20))
            << "still open; status " << ended.status.error_code() << " "
            << ended.status.error_message();
    }
}

}  // namespace
}  // namespace tavirin::service::api::testing
