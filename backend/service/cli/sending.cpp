#include "service/cli/sending.hpp"

#include <fmt/format.h>

#include "core/vocabulary_conv.hpp"
#include "service/api/send_file_to_peer.hpp"
#include "service/cli/send_text.hpp"
#include "service/cli/settings.hpp"
#include "service/cli/transfer_control.hpp"
#include "service/cli/transport.hpp"
#include "text_limit.hpp"

namespace tavirin::service::cli {

namespace {

// Whether the file can be sent at all, and which file it is (none when that could not be
// read). Only a file that is not regular is refused here; any other failure to open is the
// transfer's to report, as it would be a moment later.
asio::awaitable<Result<std::optional<FileIdentity>>> check_sendable(OsServices& os,
                                                                    const Uri& uri) {
    auto opened = co_await os.open_for_read(uri);
    if (!opened && opened.error() == TaError::user_friendly(std::string(not_regular_file_text))) {
        co_return std::move(opened).error();
    }
    if (!opened) co_return std::optional<FileIdentity>();
    auto identity = co_await (*opened)->file().identity();
    if (!identity) co_return std::optional<FileIdentity>();
    co_return std::optional<FileIdentity>(*identity);
}

bool stopping(const Storage& storage, RecordId id) {
    const OutgoingList found = storage.outgoing_by_id(id);
    return !found.empty() && found.front().second.status == TransferState::Stopping;
}

}  // namespace

asio::awaitable<Result<::cli::SendFileRep>> send_file(const CliService& service,
                                                      ::cli::SendFileReq request) {
    if (!request.has_device_id() || !request.has_uri()) {
        co_return TaError::invariant("device_id and uri are required");
    }
    const UtcTime ts = UtcTime::now();
    const DeviceId device = device_id_from_proto(request.device_id());
    Uri uri = uri_from_proto(request.uri());
    co_await wait_settings_loaded(*service.storage);
    Storage& storage = *service.storage;
    auto os = storage.os_services();
    // A path without a last component, or a uri of another form, names no file.
    std::string name = co_await os->file_name(uri);
    if (auto plain = check_plain_file_name(name); !plain) co_return std::move(plain).error();
    auto sendable = co_await check_sendable(*os, uri);
    if (!sendable) co_return std::move(sendable).error();

    // A new record goes in as it is meant to stay, in one publication: the merge and the error
    // that follow write nothing into it and only update a record sent before under the name.
    const SyncRecord resume = sync_record_now(SyncAction::Resume);
    OutgoingFile record;
    record.peer = device;
    record.name = std::move(name);
    record.uri = uri;
    record.status = TransferState::Paused;
    record.sync_record = resume;
    record.ts = ts;
    // Another file under the name of a running send is refused: the peer would refuse the name
    // anyway, and the record must never show a file that is not the one being sent.
    auto added = storage.add_outgoing_unless_running(std::move(record), *sendable);
    if (!added) co_return std::move(added).error();
    const RecordId id = added->id;
    (void)storage.merge_outgoing_user_act(id, resume);
    (void)storage.swap_outgoing_error(id, std::nullopt);

    Transport transport = choose_transport(storage, device);
    if (std::holds_alternative<Api2Connected>(transport)) co_return ::cli::SendFileRep();
    if (std::holds_alternative<Api2Waiting>(transport)) co_return sending_will_continue();
    if (auto* grpc_peer = std::get_if<GrpcPeer>(&transport)) {
        // The file is on its way already: nothing to start, as over api2, where the resumer
        // starts only a paused record.
        if (added->being_sent) co_return ::cli::SendFileRep();
        // Until the send has its place among the peer's sends and its connection, the record is
        // held as a resume holds it: a drop of the same file meanwhile finds it on its way and
        // starts nothing of its own. One that found it held already leaves it to that holder.
        // A send the user paused may still be stopping: as a resume does, the drop waits for it
        // to end and then sends the paused record, unless the user pauses it again meanwhile.
        auto claim = co_await IndeterminateClaim::outgoing_once_stopped(service.storage, id);
        if (!claim) {
            // Paused since the drop: that pause stands, without an error.
            if (outgoing_resume_overtaken(storage, id)) co_return ::cli::SendFileRep();
            // A stop held up by a silent peer: nothing goes now, and the drop says so.
            if (stopping(storage, id)) co_return TaError::other("failed to start");
            co_return ::cli::SendFileRep();
        }
        if (claim->saved() != TransferState::Paused) co_return ::cli::SendFileRep();
        auto sent =
            co_await api::send_file_to_peer(service.storage, service.chunk_size, std::move(uri),
                                            std::move(grpc_peer->peer), service.peer_port);
        if (!sent) co_return std::move(sent).error();
        co_return ::cli::SendFileRep();
    }
    co_return not_connected();
}

asio::awaitable<Result<::cli::SendTextRep>> send_text(const CliService& service,
                                                      ::cli::SendTextReq request) {
    if (!request.has_device_id()) co_return TaError::invariant("device_id and text are required");
    // It could never reach the peer: refused before it is kept as a text to deliver.
    if (request.text().size() > max_text_bytes) {
        co_return TaError::user_friendly(
            fmt::format("The text is too long to send: {} bytes, at most {}", request.text().size(),
                        max_text_bytes));
    }
    TextMessage message;
    message.peer = device_id_from_proto(request.device_id());
    message.ts = UtcTime::now();
    message.direction = Direction::Outgoing;
    message.text = std::move(*request.mutable_text());
    message.delivery_status = DeliveryStatus::NotDelivered;
    co_await wait_settings_loaded(*service.storage);
    Storage& storage = *service.storage;

    Transport transport = choose_transport(storage, message.peer);
    if (std::holds_alternative<Api2Connected>(transport)) {
        (void)storage.add_text(std::move(message));
        co_return ::cli::SendTextRep();
    }
    if (std::holds_alternative<Api2Waiting>(transport)) {
        (void)storage.add_text(std::move(message));
        co_return sending_will_continue();
    }
    if (auto* grpc_peer = std::get_if<GrpcPeer>(&transport)) {
        auto sent = co_await send_text_to_peer(service.storage, std::move(grpc_peer->peer),
                                               std::move(message), service.peer_port);
        if (!sent) co_return std::move(sent).error();
        co_return ::cli::SendTextRep();
    }
    co_return not_connected();
}

}  // namespace tavirin::service::cli
