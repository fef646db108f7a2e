#include "service/cli/transfer_control.hpp"

#include <chrono>
#include <utility>

#include "async/select.hpp"
#include "core/partial_file.hpp"
#include "core/partial_owner.hpp"
#include "core/record_identity.hpp"
#include "core/removed_by_sender.hpp"
#include "core/vocabulary_conv.hpp"
#include "net/log.hpp"
#include "service/api/api_client.hpp"
#include "service/api/send_file_to_peer.hpp"
#include "service/cli/cli_service.hpp"
#include "service/cli/transport.hpp"

namespace tavirin::service::cli {

namespace {

template <class Record>
ResumeStart<Record> route_of(const Storage& storage, std::optional<Record> record) {
    ResumeStart<Record> start;
    if (!record) return start;
    const Transport transport = choose_transport(storage, record->peer);
    if (std::holds_alternative<Api2Connected>(transport)) {
        start.route = ResumeRoute::Api2Connected;
    } else if (std::holds_alternative<Api2Waiting>(transport)) {
        start.route = ResumeRoute::Api2Waiting;
    } else {
        start.route = ResumeRoute::NoApi2Device;
    }
    start.record = std::move(*record);
    return start;
}

template <class Entries>
auto only_record(Entries entries) -> std::optional<typename Entries::value_type::second_type> {
    if (entries.empty()) return std::nullopt;
    return std::move(entries.front().second);
}

TaError not_found() {
    return TaError::user_friendly("not found");
}
}  // namespace

void pause_outgoing_transfer(Storage& storage, RecordId id) {
    (void)storage.merge_outgoing_user_act(id, sync_record_now(SyncAction::Pause));
    (void)storage.set_outgoing_state(id, TransferState::Stopping);
}

void pause_incoming_transfer(Storage& storage, RecordId id) {
    (void)storage.merge_incoming_user_act(id, sync_record_now(SyncAction::Pause));
    (void)storage.set_incoming_state(id, TransferState::Stopping);
}

void remove_outgoing_transfer(Storage& storage, RecordId id) {
    storage.remove_outgoing(id);
}

ResumeStart<OutgoingFile> begin_resume_outgoing(Storage& storage, RecordId id) {
    (void)storage.merge_outgoing_user_act(id, sync_record_now(SyncAction::Resume));
    (void)storage.swap_outgoing_error(id, std::nullopt);
    return route_of(storage, only_record(storage.outgoing_by_id(id)));
}

ResumeStart<IncomingFile> begin_resume_incoming(Storage& storage, RecordId id) {
    (void)storage.merge_incoming_user_act(id, sync_record_now(SyncAction::Resume));
    (void)storage.swap_incoming_error(id, std::nullopt);
    return route_of(storage, only_record(storage.incoming_by_id(id)));
}

bool outgoing_resume_overtaken(const Storage& storage, RecordId id) {
    const OutgoingList found = storage.outgoing_by_id(id);
    return !found.empty() && found.front().second.sync_record.action != SyncAction::Resume;
}

std::optional<IndeterminateClaim> IndeterminateClaim::outgoing(std::shared_ptr<Storage> storage,
                                                               RecordId id) {
    auto saved = storage->hold_outgoing_if(id, SyncAction::Resume);
    if (!saved) return std::nullopt;
    return IndeterminateClaim(std::move(storage), id, true, *saved);
}

std::optional<IndeterminateClaim> IndeterminateClaim::incoming(std::shared_ptr<Storage> storage,
                                                               RecordId id) {
    auto saved = storage->hold_incoming_if(id, SyncAction::Resume);
    if (!saved) return std::nullopt;
    return IndeterminateClaim(std::move(storage), id, false, *saved);
}

namespace {
// How long a resume waits for a pause's stop to end before it answers "already resumed".
constexpr std::chrono::seconds stop_wait_limit{2};
}  // namespace

asio::awaitable<std::optional<IndeterminateClaim>> IndeterminateClaim::outgoing_once_stopped(
    std::shared_ptr<Storage> storage, RecordId id) {
    auto records = storage->subscribe_outgoing();
    // Stopping with the resume still the user's last act: the stop is what the resume waits for.
    auto to_wait_for = [id](const OutgoingList& list) {
        for (const auto& [at, record] : list)
            if (at == id)
                return record.status == TransferState::Stopping &&
                       record.sync_record.action == SyncAction::Resume;
        return false;
    };
    auto waited_out = [&](const OutgoingList& list) { return !to_wait_for(list); };
    // Each pass waits out one stop; a Pause and another resume meanwhile make another. A send
    // that waits for its place stops at once and a running one at its next chunk; one held up
    // by a silent peer stops only when its call ends, and the resume is then answered as
    // before rather than held that long.
    for (int pass = 0; pass < 8; ++pass) {
        auto claim = outgoing(storage, id);
        if (claim) co_return claim;
        // Refused for another reason (the user paused it since, a send holds the record, or it
        // is gone): that stands.
        if (!to_wait_for(storage->outgoing_by_id(id))) break;
        auto waited = co_await async::with_timeout(stop_wait_limit, records.wait_for(waited_out));
        if (!waited || !*waited) break;
    }
    co_return std::nullopt;
}

IndeterminateClaim::IndeterminateClaim(IndeterminateClaim&& other) noexcept
    : storage_(std::move(other.storage_)),
      id_(other.id_),
      outgoing_(other.outgoing_),
      saved_(other.saved_) {}

IndeterminateClaim::~IndeterminateClaim() {
    if (!storage_) return;
    if (outgoing_) {
        (void)storage_->restore_outgoing_state(id_, saved_);
    } else {
        (void)storage_->restore_incoming_state(id_, saved_);
    }
}

asio::awaitable<PeerResumeAnswer> ask_peer_to_resume(asio::ip::address ip, std::string name,
                                                     const char* log_target, std::uint16_t port,
                                                     std::chrono::milliseconds connect_limit) {
    PeerResumeAnswer answer;
    auto client = co_await api::ApiClient::connect(ip, port, connect_limit);
    if (!client) {
        answer.timed_out = client.error().text() == api::connect_timed_out_text;
        answer.connect_error = std::move(client).error();
        co_return answer;
    }
    net::logger(log_target)->trace("connected to peer");
    ::api::ResumeFileReq request;
    request.set_name(std::move(name));
    auto called = co_await client->resume_outgoing_file(std::move(request));
    if (!called.ok()) answer.status = called.status();
    co_return answer;
}

void keep_removal_by_sender(Storage& storage, RecordId id, const IncomingFile& asked,
                            const grpc::Status& answer) {
    const TaError error = error_from_status(answer);
    if (!removed_by_sender(error)) return;
    (void)storage.set_incoming_error_if_same(id, asked, as_incoming_error(error));
}

IncomingRecordRemoval::~IncomingRecordRemoval() {
    (void)storage_.remove_incoming_if(
        {id_}, [this](RecordId, const IncomingFile& now) { return same_record(now, record_); });
}

asio::awaitable<Result<void>> remove_partial_file(Storage& storage, RecordId id,
                                                  const IncomingFile& record) {
    (void)storage.set_incoming_state(id, TransferState::Stopping);
    // The name came from the peer: never let it reach outside the downloads folder.
    if (!is_plain_file_name(record.name)) co_return not_found();
    // Another device's transfer holds the partial file of the name (its attempt, or its bytes):
    // not this record's to remove. The claim keeps every attempt off the file until it is gone.
    const std::optional<PartialReceiveClaim> claim =
        claim_partial_file_for_removal(storage, record);
    if (!claim) co_return Result<void>{};
    // From the folder where its receive began it, whatever folder is chosen now.
    auto removed = co_await remove_partial_file_in_its_folder(storage, id, record);
    // A finished receive has renamed its partial file already, and one that never began has
    // none: nothing is left to remove, which is what the removal wants.
    if (!removed && removed.error() == not_found()) co_return Result<void>{};
    co_return removed;
}

asio::awaitable<Result<void>> resume_outgoing_transfer(std::shared_ptr<Storage> storage,
                                                       RecordId id, std::uint64_t chunk_size,
                                                       std::uint16_t port,
                                                       std::chrono::milliseconds connect_limit) {
    auto start = begin_resume_outgoing(*storage, id);
    switch (start.route) {
        case ResumeRoute::NotFound:
            co_return not_found();
        case ResumeRoute::Api2Connected:
            co_return Result<void>{};
        case ResumeRoute::Api2Waiting:
            co_return sending_will_continue();
        case ResumeRoute::NoApi2Device:
            break;
    }
    auto claim = co_await IndeterminateClaim::outgoing_once_stopped(storage, id);
    if (!claim && outgoing_resume_overtaken(*storage, id)) co_return Result<void>{};
    if (!claim) co_return TaError::other("already resumed");
    auto peer = storage->peer_by_id(start.record.peer);
    if (!peer) co_return not_connected();
    auto sent = co_await api::send_file_to_peer(storage, chunk_size, std::move(start.record.uri),
                                                std::move(*peer), port, connect_limit);
    co_return sent;
}

asio::awaitable<IncomingResumeOutcome> resume_incoming_transfer(
    std::shared_ptr<Storage> storage, RecordId id, std::uint16_t port,
    std::chrono::milliseconds connect_limit) {
    IncomingResumeOutcome outcome;
    auto start = begin_resume_incoming(*storage, id);
    switch (start.route) {
        case ResumeRoute::NotFound:
            outcome.error = not_found();
            co_return outcome;
        case ResumeRoute::Api2Connected:
            co_return outcome;
        case ResumeRoute::Api2Waiting:
            outcome.error = sending_will_continue();
            co_return outcome;
        case ResumeRoute::NoApi2Device:
            break;
    }
    auto claim = IndeterminateClaim::incoming(storage, id);
    if (!claim) {
        outcome.error = TaError::other("not found or not allowed");
        co_return outcome;
    }
    auto peer = storage->peer_by_id(start.record.peer);
    if (!peer) {
        outcome.error = not_connected();
        co_return outcome;
    }
    PeerResumeAnswer answer = co_await ask_peer_to_resume(peer->ip, start.record.name,
                                                          cli_log_target, port, connect_limit);
    if (answer.connect_error) {
        outcome.error = TaError::user_friendly(answer.timed_out ? "timeout" : "failed to connect");
    } else if (!answer.status.ok()) {
        keep_removal_by_sender(*storage, id, start.record, answer.status);
        outcome.peer_status = std::move(answer.status);
    }
    co_return outcome;
}

asio::awaitable<std::optional<Result<void>>> remove_incoming_transfer(
    std::shared_ptr<Storage> storage, RecordId id) {
    auto record = only_record(storage->incoming_by_id(id));
    if (!record) co_return std::nullopt;
    IncomingRecordRemoval removal(*storage, id, *record);
    auto removed = co_await remove_partial_file(*storage, id, *record);
    co_return std::optional<Result<void>>(std::move(removed));
}

}  // namespace tavirin::service::cli
