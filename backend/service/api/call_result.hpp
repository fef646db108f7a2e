#pragma once
// CallResult: what a call of the peer service gives its caller: the reply, or the gRPC
// status that the peer or the transport produced.

#include <grpcpp/support/status.h>

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace tavirin::service::api {

template <class T>
class [[nodiscard]] CallResult {
public:
    CallResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    CallResult(grpc::Status status) : v_(std::in_place_index<1>, std::move(status)) {}

    bool ok() const { return v_.index() == 0; }
    T& value() & {
        assert(ok());
        return std::get<0>(v_);
    }
    T&& value() && {
        assert(ok());
        return std::get<0>(std::move(v_));
    }
    const grpc::Status& status() const {
        assert(!ok());
        return std::get<1>(v_);
    }

private:
    std::variant<T, grpc::Status> v_;
};

// The name of a status code as the log lines show it ("Unknown", "Unavailable").
std::string status_code_name(grpc::StatusCode code);
// "status: Unknown, message: \"…\", details: [], metadata: {}"
std::string status_text(const grpc::Status& status);

}  // namespace tavirin::service::api
