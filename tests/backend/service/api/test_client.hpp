#pragma once
// A gRPC client of the peer service whose socket is bound to a chosen loopback address, so
// that a server sees two clients as two different callers.

#include <grpcpp/create_channel_posix.h>
#include <grpcpp/grpcpp.h>
#include <sys/socket.h>

#include <asio/ip/tcp.hpp>
#include <memory>
#include <string>

#include "api.grpc.pb.h"

namespace tavirin::service::api::testing {

// A channel over a TCP connection from `from` (port chosen by the system) to `to`:`port`.
inline std::shared_ptr<grpc::Channel> channel_from(const std::string& from,
                                                   const asio::ip::address& to,
                                                   std::uint16_t port) {
    asio::io_context context;
    asio::ip::tcp::socket socket(context);
    socket.open(to.is_v4() ? asio::ip::tcp::v4() : asio::ip::tcp::v6());
    socket.bind(asio::ip::tcp::endpoint(asio::ip::make_address(from), 0));
    socket.connect(asio::ip::tcp::endpoint(to, port));
    return grpc::CreateInsecureChannelFromFd("", socket.release());
}

inline std::unique_ptr<::api::Api::Stub> stub_from(const std::string& from,
                                                   const asio::ip::address& to,
                                                   std::uint16_t port) {
    return ::api::Api::NewStub(channel_from(from, to, port));
}

}  // namespace tavirin::service::api::testing
