#pragma once
// An in-process stand-in for the back end's control service cli.Cli on an ephemeral
// 127.0.0.1 port, scripted per method. Unary methods answer OK with an empty reply unless
// scripted; streams stay open until the test pushes to them or ends them. Every request is
// recorded. All members are thread-safe.

#include <google/protobuf/message.h>
#include <grpcpp/support/status.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vocabulary.pb.h"

namespace grpc {
class Service;
}

namespace tavirin::test {

using MessagePtr = std::shared_ptr<const google::protobuf::Message>;

template <class M>
MessagePtr message_ptr(M msg) {
    return std::make_shared<M>(std::move(msg));
}

// status 2 with the padded base64 of the encoded error, as the back end fails a call.
grpc::Status error_status(const voc::TaError& error);
voc::TaError user_friendly(const std::string& text);

class FakeCliServer {
public:
    // Method names as in the service: "Faq", "PeersStateFlow", ...
    using Handler = std::function<grpc::Status(const google::protobuf::Message& request,
                                               google::protobuf::Message* reply)>;
    enum class StreamEnd { stay_open, finish };

    FakeCliServer();
    ~FakeCliServer();
    FakeCliServer(const FakeCliServer&) = delete;
    FakeCliServer& operator=(const FakeCliServer&) = delete;

    std::uint16_t port() const;

    // --- unary methods ---
    void on_unary(const std::string& method, Handler handler);
    // OK with a copy of `reply`.
    void answer(const std::string& method, const google::protobuf::Message& reply);
    // The back end's failure form: status 2, base64 voc.TaError.
    void fail(const std::string& method, const voc::TaError& error);
    void fail_with(const std::string& method, grpc::Status status);
    // Calls of `method` get no answer until `release` or until the client cancels them.
    void hold(const std::string& method);
    // Answers the held calls of `method` through its handler and stops holding it.
    void release(const std::string& method);

    // --- server streams ---
    // Every stream of `method` opened from now on sends `first` at once, then stays open or ends.
    void open_with(const std::string& method, std::vector<MessagePtr> first,
                   StreamEnd end = StreamEnd::stay_open);
    // Streams of `method` opened from now on fail at once with the back end's failure form.
    void refuse(const std::string& method, const voc::TaError& error);
    // To every open stream of `method`, in order.
    void push(const std::string& method, const google::protobuf::Message& msg);
    // Ends every open stream of `method` after what was pushed to it.
    void end_streams(const std::string& method, grpc::Status status = grpc::Status::OK);
    std::size_t open_streams(const std::string& method) const;

    // --- what the client did ---
    // Calls and streams of `method` that reached the server.
    std::size_t calls(const std::string& method) const;
    // Calls and streams of `method` that the client cancelled before they ended.
    std::size_t cancelled(const std::string& method) const;
    std::vector<MessagePtr> requests(const std::string& method) const;
    template <class Req>
    std::vector<Req> requests_of(const std::string& method) const {
        std::vector<Req> out;
        for (const auto& r : requests(method)) {
            if (auto* typed = dynamic_cast<const Req*>(r.get())) out.push_back(*typed);
        }
        return out;
    }

    // Blocks until `pred` holds, or the timeout passes.
    bool wait_until(const std::function<bool()>& pred,
                    std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    bool wait_for_calls(const std::string& method, std::size_t n,
                        std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    bool wait_for_open_streams(const std::string& method, std::size_t n,
                               std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    bool wait_for_cancelled(const std::string& method, std::size_t n,
                            std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

    struct State;

private:
    std::shared_ptr<State> state_;
    std::unique_ptr<grpc::Service> service_;
};

}  // namespace tavirin::test
