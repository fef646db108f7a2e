/*
 * Carries out the four unary methods of the peer service on the shared Storage. Each handler
 * returns a reply or a status and leaves the sending to its caller. The address of the connection
 * weighs more than what a request says of itself: Bye and the resume request find their peer by
 * it, and a text is taken only if it fits the id the text names. Broken requests are answered
 * through violation(), other refusals through failure().
 */
#include "service/api/handlers.hpp"

#include "core/device_name.hpp"
#include "core/records_debug.hpp"
#include "core/short_hash.hpp"
#include "core/storage.hpp"
#include "core/time.hpp"
#include "net/log.hpp"
#include "service/api/log_targets.hpp"
#include "service/api/wire_ids.hpp"

namespace tavirin::service::api {
grpc::Status failure(const TaError& error) {
    return status_from_error(error);
}

// For a request that breaks the protocol itself: the code is always UNKNOWN, and the text alone
// tells what was wrong.
grpc::Status violation(const std::string& text) {
    return grpc::Status(grpc::StatusCode::UNKNOWN, text);
}

// Lists the caller as a peer, or renews its entry. An unknown id is added; a known one is updated,
// unless a device is filed under the same id. Both ways return the reply filled in beforehand.
asio::awaitable<CallResult<::api::HelloRep>> handle_hello(const ApiService& service,
                                                          ::api::HelloReq request,
                                                          asio::ip::address caller) {
    Storage& storage = *service.storage;
    if (!request.has_id()) co_return violation("api violation, no id");
    const auto own_id = storage.own_id();
    if (!own_id) co_return failure(own_id.error());
    ::api::HelloRep reply;
    reply.set_name(storage.name());
    *reply.mutable_id() = id_to_proto(*own_id);

    const DeviceId id = id_from_proto(request.id());
    // Refused before anything is stored, so a device that reaches itself does not end up in its
    // own list of peers.
    if (id == *own_id) co_return failure(TaError::other("this is me"));
    // The address is that of the connection, so a known peer calling from a new address has its
    // entry renewed with that address.
    Peer candidate{id, cut_device_name(std::move(*request.mutable_name())), caller};
    std::optional<Peer> old = storage.peer_by_id(id);
    if (!old) {
        const auto added = storage.add_peer_if_unknown(std::move(candidate));
        if (added.outcome == PeerAddition::Outcome::Full) {
            net::logger(api_log_target)
                ->error("too many peers, {} from {} refused", device_id_text(id),
                        caller.to_string());
            co_return failure(TaError::other("too many peers"));
        }
        // The lookup and the add are two steps, so another call may have added the same id in
        // between; this one is then refused.
        if (!added) co_return failure(TaError::other("already connected"));
        co_return reply;
    }
    if (storage.device_by_id(id)) {
        co_return failure(
            TaError::other("the peer is already connection with different connection type"));
    }
    // The entry read above goes along with the new one, which lets Storage tell whether it still
    // stands; if the update is declined, the caller gets an error and not a reply.
    if (!storage.update_peer(*old, candidate)) {
        co_return failure(TaError::other("peer candidate expired"));
    }
    co_return reply;
}

// The request's content is not used. The answer is the same whether or not a peer was removed, so
// a repeated Bye succeeds as well.
asio::awaitable<CallResult<::api::ByeRep>> handle_bye(const ApiService& service, ::api::ByeReq,
                                                      asio::ip::address caller) {
    if (auto removed = service.storage->remove_peer_by_ip(caller)) {
        net::logger(api_log_target)->trace("remote {} disconnected", debug_string(*removed));
    }
    co_return ::api::ByeRep();
}

asio::awaitable<CallResult<::api::ResumeFileRep>> handle_resume_outgoing_file(
    const ApiService& service, ::api::ResumeFileReq request, asio::ip::address caller) {
    net::logger(api_log_target)
        ->trace("{} file continuation request from peer {}", request.name(), caller.to_string());
    Storage& storage = *service.storage;
    // Several peers may share an address, and several outgoing files a name; the first of each is
    // taken, after a check that there is one.
    const auto peers = storage.peers_with_ip(caller);
    if (peers.empty()) co_return failure(TaError::user_friendly("not connected"));
    const auto outgoing = storage.outgoing_by_peer_and_name(peers.front().id, request.name());
    if (outgoing.empty()) co_return failure(TaError::user_friendly("not found"));
    // An empty std::function throws when called, so a service set up without the send path answers
    // with an error here.
    if (!service.resume_send) co_return failure(TaError::other("resuming is not available"));
    // Completes when the transfer has ended, so the caller's request stays open as long as the
    // file takes, and a failed send becomes its status.
    auto sent = co_await service.resume_send(peers.front().id, outgoing.front().second.uri);
    if (!sent) co_return failure(sent.error());
    co_return ::api::ResumeFileRep();
}

asio::awaitable<CallResult<::api::SendMessageRep>> handle_send_message(
    const ApiService& service, ::api::SendMessageReq request, asio::ip::address caller) {
    if (!request.has_ts()) co_return violation("api violation, invalid or missing ts");
    // The wire value is unsigned and the conversion takes a signed one. 9223372036854775808, one
    // above INT64_MAX, would turn negative in the cast and pass for a time long before 1970.
    // Values that fit but lie outside what millis_to_utc can express fail at the check after it.
    if (request.ts().inner() > static_cast<std::uint64_t>(INT64_MAX)) {
        co_return violation("api violation, invalid or missing ts");
    }
    const auto ts = millis_to_utc(static_cast<std::int64_t>(request.ts().inner()));
    if (!ts) co_return violation("api violation, invalid or missing ts");
    if (!request.has_id()) co_return violation("api violation, no id");
    const DeviceId id = id_from_proto(request.id());
    net::logger(api_log_target)
        ->trace("text message from remote id {} with ip {}", short_hash(id), caller.to_string());

    // Only the listed peer of that id, calling from its own address, may write into its chat:
    // any other host on the network could name that id.
    Storage& storage = *service.storage;
    bool known = false;
    // More than one peer may be listed under the id; a single one at the caller's address is
    // enough.
    for (const Peer& peer : storage.peers_with_id(id)) known = known || peer.ip == caller;
    if (!known) co_return failure(TaError::user_friendly("not connected"));

    TextMessage text;
    text.peer = id;
    text.ts = *ts;
    text.direction = Direction::Incoming;
    text.text = std::move(*request.mutable_text());
    text.copied = false;
    text.delivery_status = DeliveryStatus::Delivered;
    // A text sent again because its answer was lost is answered, not stored again: it would
    // show twice and go to the clipboard twice. The copy shares the text's bytes: a refusal
    // still tells whether it could ever fit.
    if (storage.receive_incoming_text(text, caller) == TextArrival::Refused) {
        co_return failure(storage.incoming_text_refusal(text));
    }
    co_return ::api::SendMessageRep();
}

}  // namespace tavirin::service::api
