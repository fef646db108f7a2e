#pragma once
// The end of a unary call: the reply's bytes with status 0, or the failure's status alone.

#include <string>

#include "core/proto_codec.hpp"
#include "service/api/call_result.hpp"
#include "service/api/server_call.hpp"

namespace tavirin::service::api {

template <class Rep>
void finish_unary(ServerCall& call, CallResult<Rep>& result) {
    if (!result.ok()) {
        call.finish(result.status());
        return;
    }
    std::string bytes;
    encode(result.value(), bytes);
    call.write_and_finish(std::move(bytes), grpc::Status::OK);
}

}  // namespace tavirin::service::api
