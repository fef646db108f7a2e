/*
 * Sends this device's id and name over a connection opened for one call, and turns a failed step
 * into an empty result.
 */
#include "service/api/hello_peer.hpp"

#include "net/log.hpp"
#include "service/api/api_client.hpp"
#include "service/api/log_targets.hpp"
#include "service/api/wire_ids.hpp"

namespace tavirin::service::api {

asio::awaitable<std::optional<HelloAnswer>> hello_peer(DeviceId own_id, std::string own_name,
                                                       asio::ip::address ip, std::uint16_t port) {
    // Fixed before connecting, so both steps share it: a connection made after 2 s leaves 8 s for
    // the answer.
    const auto deadline = std::chrono::system_clock::now() + hello_timeout;
    auto client = co_await ApiClient::connect(ip, port);
    if (!client) co_return std::nullopt;

    ::api::HelloReq request;
    request.set_name(std::move(own_name));
    *request.mutable_id() = id_to_proto(own_id);
    auto reply = co_await client->hello(std::move(request), deadline);
    if (!reply.ok()) co_return std::nullopt;
    // Protobuf reads an absent message field as a default one, so the conversion below would
    // otherwise yield an id nobody sent.
    if (!reply.value().has_id()) {
        net::logger(api_log_target)->error("no id in reply from {}", ip.to_string());
        co_return std::nullopt;
    }
    const DeviceId id = id_from_proto(reply.value().id());
    if (id == own_id) co_return std::nullopt;
    co_return HelloAnswer{id, reply.value().name()};
}

}  // namespace tavirin::service::api
