#pragma once
// Acting on one file transfer: pause, resume and remove, for either direction. Plain steps over
// Storage, shared by the control service's methods and the message-driven executor, which
// compose them with answers and error texts of their own.
//
// Pause and resume first write the user's decision into the transfer's sync record; states
// change only through the state guard of Storage.

#include <grpcpp/support/status.h>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/peer_port.hpp"
#include "core/records.hpp"
#include "core/result.hpp"
#include "core/storage.hpp"
#include "service/api/client_channel.hpp"

namespace tavirin::service::cli {

// {now, Pause} merged, Stopping requested; a missing id or a refused state is no failure. A
// running transfer sees that it is no longer in Progress and stops by itself.
void pause_outgoing_transfer(Storage& storage, RecordId id);
void pause_incoming_transfer(Storage& storage, RecordId id);

// The record goes; the file that was being sent stays where it is.
void remove_outgoing_transfer(Storage& storage, RecordId id);

// Where a resume goes once {now, Resume} is merged and the error cleared.
enum class ResumeRoute {
    NotFound,       // no record with the id
    Api2Connected,  // the background resumers start it now
    Api2Waiting,    // ... once the device connects
    NoApi2Device,   // the resume itself must reach the peer
};
template <class Record>
struct ResumeStart {
    ResumeRoute route = ResumeRoute::NotFound;
    Record record{};  // when found
};
ResumeStart<OutgoingFile> begin_resume_outgoing(Storage& storage, RecordId id);
ResumeStart<IncomingFile> begin_resume_incoming(Storage& storage, RecordId id);

// A resume's hold on a waiting transfer: made by an accepted request for Indeterminate, it
// puts Paused back when it goes, however the resume ends (cancelled too), over Indeterminate
// and over the Stopping of a pause that came meanwhile: a transfer that a resume has started
// keeps running. A hold taken over another resume's Indeterminate leaves the putting back to
// that one, so overlapping resumes end Paused in whatever order they end.
class [[nodiscard]] IndeterminateClaim {
public:
    // Taken only while the record's last action is still the Resume the caller merged, in the
    // same step: none when the user paused it since (the user's last act wins, also a Pause that
    // could not change the state), or when the guard refuses Indeterminate (the transfer is
    // Starting, Progress or Stopping, or gone).
    static std::optional<IndeterminateClaim> outgoing(std::shared_ptr<Storage> storage,
                                                      RecordId id);
    static std::optional<IndeterminateClaim> incoming(std::shared_ptr<Storage> storage,
                                                      RecordId id);

    IndeterminateClaim(IndeterminateClaim&& other) noexcept;
    IndeterminateClaim& operator=(IndeterminateClaim&&) = delete;
    IndeterminateClaim(const IndeterminateClaim&) = delete;
    IndeterminateClaim& operator=(const IndeterminateClaim&) = delete;
    ~IndeterminateClaim();

    TransferState saved() const { return saved_; }

    // As outgoing(), but a record that is Stopping is waited for first: a pause came while a
    // send ran or waited for its turn, and that send ends soon (a waiting one at once) and leaves
    // the record Paused, which a resume then takes as any paused record. A Pause during the wait
    // ends it: the record stays as that pause leaves it.
    static asio::awaitable<std::optional<IndeterminateClaim>> outgoing_once_stopped(
        std::shared_ptr<Storage> storage, RecordId id);

private:
    IndeterminateClaim(std::shared_ptr<Storage> storage, RecordId id, bool outgoing,
                       TransferState saved)
        : storage_(std::move(storage)), id_(id), outgoing_(outgoing), saved_(saved) {}

    std::shared_ptr<Storage> storage_;
    RecordId id_;
    bool outgoing_;
    TransferState saved_;
};

// Whether the outgoing record's last action is no longer the Resume that a resume or a drop
// merged: the user paused it since (or a send completed it), and the resume ends as that leaves
// the record, without an error.
bool outgoing_resume_overtaken(const Storage& storage, RecordId id);

// What a peer of the gRPC peer service said to "send me this file again".
struct PeerResumeAnswer {
    // No connection within 3 s (timed_out) or none at all: the client's error.
    std::optional<TaError> connect_error;
    bool timed_out = false;
    // Once connected: OK, or the peer's (or the client's) status as it came.
    grpc::Status status;
};

// Connects within `connect_limit`, logs "connected to peer" at trace under `log_target`, then
// calls the peer's ResumeOutgoingFile for `name` without a time limit: the peer answers once
// its own sending has ended.
asio::awaitable<PeerResumeAnswer> ask_peer_to_resume(
    asio::ip::address ip, std::string name, const char* log_target, std::uint16_t port = peer_port,
    std::chrono::milliseconds connect_limit = api::connect_timeout);

// A sender's failed answer to the resume of incoming record `id`, copied as `asked`: when it
// says that the sender removed the file, the record says so (removed_by_sender.hpp) while it is
// still that record; any other answer leaves the record alone.
void keep_removal_by_sender(Storage& storage, RecordId id, const IncomingFile& asked,
                            const grpc::Status& answer);

// Removes the record when it goes (also when the removal is abandoned), but only while the
// record under the id is still `record` (record_identity.hpp): the removal waits for the
// partial file's, and meanwhile the record may have gone and another may stand under its id.
class [[nodiscard]] IncomingRecordRemoval {
public:
    IncomingRecordRemoval(Storage& storage, RecordId id, IncomingFile record)
        : storage_(storage), id_(id), record_(std::move(record)) {}
    IncomingRecordRemoval(const IncomingRecordRemoval&) = delete;
    IncomingRecordRemoval& operator=(const IncomingRecordRemoval&) = delete;
    ~IncomingRecordRemoval();

private:
    Storage& storage_;
    RecordId id_;
    IncomingFile record_;
};

// Removes the partial file of an incoming transfer from the downloads folder. A receiver that
// is writing it is first asked to stop (requests Stopping), since Linux removes an open file
// and the receiver would go on writing into nothing. A partial file that is not there is no
// failure. A name that is not one plain path component removes nothing and answers
// UserFriendly "not found". A partial file that holds another record's bytes, or whose name an
// attempt of another record holds (partial_owner.hpp), stays. The record is not touched.
asio::awaitable<Result<void>> remove_partial_file(Storage& storage, RecordId id,
                                                  const IncomingFile& record);

// The control service's outcomes.

// NotFound "not found", Api2Waiting "sending will continue when connected", Indeterminate
// refused Other "already resumed" (but no error when the user paused it since: that pause
// stands), no peer "not connected", else the sending's own outcome: the call lasts the whole
// transfer.
asio::awaitable<Result<void>> resume_outgoing_transfer(
    std::shared_ptr<Storage> storage, RecordId id, std::uint64_t chunk_size,
    std::uint16_t port = peer_port, std::chrono::milliseconds connect_limit = api::connect_timeout);

// A resume of an incoming transfer: an error of ours, or the peer's status passed on as it
// came.
struct IncomingResumeOutcome {
    std::optional<TaError> error;
    std::optional<grpc::Status> peer_status;
    bool ok() const { return !error && !peer_status; }
};
// As resume_outgoing_transfer, with Other "not found or not allowed" for a refused
// Indeterminate, UserFriendly "timeout" or "failed to connect" when the peer is not reached,
// and the peer's failure status unchanged.
asio::awaitable<IncomingResumeOutcome> resume_incoming_transfer(
    std::shared_ptr<Storage> storage, RecordId id, std::uint16_t port = peer_port,
    std::chrono::milliseconds connect_limit = api::connect_timeout);

// No record: none, nothing done. Otherwise the partial file's removal, and the record removed
// in every case.
asio::awaitable<std::optional<Result<void>>> remove_incoming_transfer(
    std::shared_ptr<Storage> storage, RecordId id);

}  // namespace tavirin::service::cli
