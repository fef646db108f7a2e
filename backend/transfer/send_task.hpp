#pragma once
// SendTask: the sending half of one api2 file transfer.
//
// Announces the file with SendTaskReq, exchanges FileSize / FilePos, sets up the transport
// connection (dialled, or opened back by the receiver after OpenTransport), streams the file
// from the resume position in chunks and closes with Hash (everything sent) or SendOk (stopped
// early), which the receiver confirms. Progress, errors and completion reach the user only
// through the outgoing record in Storage.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "async/task.hpp"
#include "core/file_identity.hpp"
#include "core/os_file.hpp"
#include "core/records.hpp"
#include "core/result.hpp"
#include "core/storage.hpp"
#include "core/stream.hpp"
#include "transfer/limits.hpp"
#include "transfer/peer_link.hpp"
#include "transfer/progress.hpp"
#include "transfer/task_channel.hpp"
#include "transfer/transfer_id.hpp"

namespace tavirin::transfer {

class SendTask {
public:
    // Takes the inbox of the task's messages at once, so every message of the task that arrives
    // from now on reaches it. `record` is a copy of the
    // outgoing record `outgoing_id`. `note_every`: see reading_note_every; `request_limit`: see
    // request_time_limit.
    SendTask(TransferId task_id, RecordId outgoing_id, const OutgoingFile& record, Device device,
             std::shared_ptr<PeerLink> link, std::shared_ptr<Storage> storage,
             async::Handle runtime = async::Handle::current(),
             std::chrono::steady_clock::duration note_every = reading_note_every,
             std::chrono::steady_clock::duration request_limit = request_time_limit);
    ~SendTask() = default;
    SendTask(const SendTask&) = delete;
    SendTask& operator=(const SendTask&) = delete;

    // The task body; all outcomes go to Storage and to the peer. It begins only when it can
    // claim the record while its last action is still Resume: nothing is offered otherwise.
    static asio::awaitable<void> run(std::unique_ptr<SendTask> task);

    TransferId task_id() const { return task_id_; }
    TransferId transport_id() const { return transport_id_; }

private:
    enum class Connected { Go, Stop };

    asio::awaitable<Result<void>> transfer();
    // transfer(); when its transport broke, its outcome only once the receiver's word had a
    // while to come first (last_word.hpp), unless the user pauses or removes the file
    // meanwhile: then the attempt ends as that pause, without the transport's error.
    asio::awaitable<Result<void>> transfer_heard_out();
    asio::awaitable<Result<Connected>> connect();
    // The next task message; none when it did not come within request_limit_ of the peer's
    // taking the whole `frame` (of the request it answers), or of now where the link cannot
    // tell.
    asio::awaitable<std::optional<std::optional<TaskMsg>>> answer_within_limit(
        const std::optional<api2::WriteProgress::Watch>& frame);
    asio::awaitable<Result<Stream>> transport_channel();
    asio::awaitable<Result<void>> send(AsyncFile& file, Stream& transport);
    // Closes the exchange (close_exchange), then waits for the receiver's answer: until it
    // comes, the answer is overdue (answer_overdue), the record is removed, or, when it was
    // running as a SendOk closed the exchange, the user pauses it. After the Hash only the
    // answer, its limit or a removal end the wait; a Pause since then ends as a pause once it
    // did, unless the receiver confirmed the whole file.
    asio::awaitable<Result<void>> finish();
    // Sends the closing message once the source is seen to be one whole version: Hash when
    // every byte went, else SendOk.
    asio::awaitable<Result<void>> close_exchange();
    // Ends once the receiver's answer to the closing message is overdue: request_limit_ after
    // the receiver took that message's frame and every byte of the transport. Until then it
    // counts anew whenever either moved or the peer was heard from on any of its connections:
    // a slow link that still carries them is no silence. A reading note of the receiver's
    // counts anew until the user pauses: a receiver that only notes never holds a Pause.
    asio::awaitable<void> answer_overdue();
    asio::awaitable<Result<void>> one_whole_version();
    // Whether the receiver's bytes below the start are of the version this attempt opened, so
    // that the rest may follow them. Bytes of another version (the file changed while its
    // transfer was paused) would fail the closing hash only after the whole rest had crossed:
    // the receiver hears of the change before any byte instead, and drops them; the attempt
    // ends without an error, and the record goes on by itself from the first byte. An attempt
    // that begins at the first byte notes the version it sends.
    bool partial_of_this_version();
    asio::awaitable<TaError> recv_failed();
    asio::awaitable<void> wait_cancel();
    // Ends once the record is gone, or with `or_paused` once it is no longer running either.
    asio::awaitable<void> record_gone(bool or_paused = false);
    bool record_still_here() const;

    bool lock_outgoing_task();
    Result<void> start_outgoing_transfer();
    void release_outgoing_task();
    // Reports taken() with its speed when a report is due; false once the store refuses it
    // (the user paused or removed the file).
    bool report_send_progress();
    // The bytes sent that the peer took: those still waiting in the transport are not there
    // yet (a slow link holds a whole small file in the kernel's send buffer).
    std::uint64_t taken();
    // Reports taken() once a second while the bytes go out, also while the write of a block
    // waits for the peer to take it; returns once the store refuses a report.
    asio::awaitable<void> show_progress();
    // show_progress() until the peer confirms; never returns.
    asio::awaitable<void> show_taken();
    void store_outgoing_error(TaError error);
    void send_task_msg(TaskMsg msg);
    bool complete() const;
    bool outgoing_in_progress() const;

    std::shared_ptr<Storage> storage_;
    RecordId outgoing_id_;
    // The record the task began with: it writes only while the entry under its id is this
    // record, and stops once it is not (the user removed it; its id may be another's now).
    OutgoingFile record_;
    Uri uri_;
    std::string file_name_;
    SyncRecord sync_record_;
    Device device_;
    std::shared_ptr<PeerLink> link_;
    std::optional<LinkConnection> connection_;
    TransferId task_id_;
    TransferId transport_id_;
    async::Handle runtime_;
    TaskChannel channel_;
    ProgressMeter meter_;
    std::chrono::steady_clock::duration note_every_;
    std::chrono::steady_clock::duration request_limit_;

    // The one open of the file that the attempt reads, hashes and measures, with its version
    // when the attempt opened it.
    std::unique_ptr<OsFile> source_;
    std::optional<FileVersion> began_;
    // The source changed while it was sent: the attempt failed with source_changed_text.
    bool source_changed_ = false;
    // A write or the end of the sending direction of the transport failed.
    bool transport_broke_ = false;
    // The closing message went, and how far its frame has crossed the control connection.
    bool closed_ = false;
    std::optional<api2::WriteProgress::Watch> closing_frame_;

    // The hash of the whole file, when the sending loop read it to its end: each chunk is
    // hashed in the job that reads it, after the part the receiver already had.
    std::optional<std::uint64_t> whole_hash_;

    std::uint64_t start_offset_ = 0;
    std::uint64_t sent_ = 0;
    // The attempt's transport while it is open, and the count taken() last measured on it.
    ByteStream* transport_ = nullptr;
    std::uint64_t taken_ = 0;
    mutable std::mutex size_mutex_;
    std::optional<std::uint64_t> size_;
};

}  // namespace tavirin::transfer
