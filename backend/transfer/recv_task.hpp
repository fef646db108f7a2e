#pragma once
// RecvTask: the receiving half of one api2 file transfer.
//
// Appends the incoming bytes to the partial file in the downloads folder (the partial-name
// prefix, a hyphen, the file name), checks the XXH3 hash the sender announces, gives the file
// its own name, marks the record Complete and confirms with RecvOk. Progress, errors and
// completion reach the user only through the incoming record in Storage.

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "async/signal.hpp"
#include "async/task.hpp"
#include "core/records.hpp"
#include "core/result.hpp"
#include "core/storage.hpp"
#include "core/stream.hpp"
#include "transfer/file_hash.hpp"
#include "transfer/limits.hpp"
#include "transfer/peer_link.hpp"
#include "transfer/progress.hpp"
#include "transfer/task_channel.hpp"
#include "transfer/transfer_id.hpp"

namespace tavirin::transfer {

class RecvTask {
public:
    // Finds or creates the incoming record of (device, file_name), merges `sync_record` into
    // it and claims it for the attempt. The stored record when it is newer, or when its last
    // action changed between the merge and the claim (the user paused it): nothing else
    // happens. Otherwise a task ready to run, whose inbox already takes the task's messages,
    // and which holds the record (Starting) unless another attempt of it runs. `file_name` must
    // be a plain file name.
    // The task waits `file_size_wait` for the sender's FileSize.
    // A finished record takes `sync_record` only once the attempt holds its partial file.
    static std::variant<SyncRecord, std::unique_ptr<RecvTask>> create(
        std::shared_ptr<PeerLink> link, TransferId task_id, std::string file_name,
        SyncRecord sync_record, std::shared_ptr<Storage> storage,
        async::Handle runtime = async::Handle::current(),
        std::chrono::steady_clock::duration file_size_wait = transfer::file_size_wait,
        std::chrono::steady_clock::duration byte_wait = transfer::byte_wait);

    RecvTask(std::shared_ptr<PeerLink> link, TransferId task_id, std::string file_name,
             RecordId incoming_id, IncomingFile snapshot, std::shared_ptr<Storage> storage,
             async::Handle runtime);
    RecvTask(const RecvTask&) = delete;
    RecvTask& operator=(const RecvTask&) = delete;

    // The task body; all outcomes go to Storage and to the peer. A record that never got its
    // size (no FileSize came), or that holds no byte once an attempt that claimed its partial
    // file ends (no byte came over its transport, the user did not pause it, nothing
    // completed, its name was not refused), is removed at the end with its empty partial file:
    // it holds nothing worth keeping, and the sender keeps its own record to offer again. An
    // empty partial file goes whatever ended the attempt.
    static asio::awaitable<void> run(std::unique_ptr<RecvTask> task);

    RecordId incoming_id() const { return incoming_id_; }
    // Once it fires, the receive ends as one whose sender went quiet does.
    void give_up_on(async::Signal signal) { give_up_ = std::move(signal); }

private:
    asio::awaitable<Result<void>> transfer();
    asio::awaitable<Result<Stream>> transport_channel();
    asio::awaitable<Result<void>> receive(AsyncFile& file, Stream& transport);
    asio::awaitable<void> wait_stopping();
    // Ends sender_stop_grace after the sender's SendOk came; never while none came.
    asio::awaitable<void> sender_stopped();
    asio::awaitable<Result<void>> finish();
    asio::awaitable<Result<void>> stop_before_progress();
    // Whether the transfer is Complete here: waits for a rename that has begun.
    asio::awaitable<bool> commit_settled();
    asio::awaitable<void> let_go_of_file();
    // Tells the sender that this receive gave up (Cancel), and keeps the transport open until
    // the sender has taken that word, for word_before_close_wait at most (last_word.hpp).
    asio::awaitable<void> cancel_before_closing();
    asio::awaitable<TaError> wait_send_fail();
    asio::awaitable<void> wait_disconnect();
    // While bytes are received, the end of the exchange waits for the receive to write what
    // came (see link_ending_).
    asio::awaitable<void> let_receive_keep();

    bool incoming_starting() const;

    // With `received` bytes written: reports arrived_here() with its speed when a report is
    // due; false once the store refuses it (the user paused or removed the file).
    bool report_recv_progress(std::uint64_t received, ByteStream* bytes);
    // The bytes of this attempt that reached this device: read from the transport (written or
    // not) and waiting in `bytes` for a read that the low-water mark holds back. Never less than
    // it was.
    std::uint64_t arrived_here(ByteStream* bytes);
    // Reports the count once a second while the bytes come, also while a chunk fills; never
    // returns (a pause or removal is seen by the receive's own watch).
    asio::awaitable<void> show_progress(ByteStream* bytes);
    void store_incoming_error(TaError error);
    void reset_incoming_on_exit();
    void send_task_msg(TaskMsg msg);
    // The next task message; none once nothing of the peer has arrived for `wait`, on any of
    // its connections.
    asio::awaitable<std::optional<std::optional<TaskMsg>>> read_within(
        std::chrono::steady_clock::duration wait);
    // The sender sent nothing for byte_wait_: the receive ends as a pause that goes on by
    // itself (Cancel, no error on the record), not as a failure.
    TaError went_quiet();

    std::shared_ptr<PeerLink> link_;
    std::optional<LinkConnection> connection_;
    TransferId task_id_;
    std::string file_name_;
    RecordId incoming_id_;
    IncomingFile snapshot_;
    std::shared_ptr<Storage> storage_;
    TaskChannel channel_;
    ProgressMeter meter_;

    // Held by the task, not by the transfer step that a lost select drops: a job that step
    // left running may still write, and both go only once the file has settled.
    std::optional<PartialReceiveClaim> claim_;
    // create() claimed the record for this attempt: run() puts it back to Paused at its end.
    bool claimed_ = false;
    std::unique_ptr<OsFile> file_;
    // The transport of the transfer step, held by the task so that a receive that gives up can
    // close it after its Cancel went (cancel_before_closing).
    std::optional<Stream> transport_;
    // The rename to the file's own name, once begun (see start_commit).
    std::optional<async::Task<Result<void>>> commit_;
    bool committed_ = false;  // the file has its own name and the record is Complete

    // The file already has its own name (see open_taken_name): it is compared, never written.
    bool in_place_ = false;
    std::uint64_t start_offset_ = 0;
    // The attempt measured its file: start_offset_ + received_ is what the file holds.
    bool measured_ = false;
    std::uint64_t received_ = 0;
    // The partial file's bytes, then each chunk in the job that writes it: the whole file at
    // the end. Shared with those jobs.
    std::shared_ptr<StreamHash> hash_ = std::make_shared<StreamHash>();
    std::mutex size_mutex_;
    std::optional<std::uint64_t> announced_size_;
    std::chrono::steady_clock::duration file_size_wait_ = transfer::file_size_wait;
    // The offer's sync record for a record that was finished when it came, taken up once the
    // attempt holds the partial file's name and the file's own name is free; none from then on.
    // Until then the record keeps its size, and a refusal before the claim leaves it as it was.
    std::optional<SyncRecord> take_up_;
    std::chrono::steady_clock::duration byte_wait_ = transfer::byte_wait;
    bool quiet_ = false;
    // Bytes that came over the transport, written or not.
    std::atomic<std::uint64_t> arrived_ = 0;
    // Bytes read from the transport into chunks, and the count arrived_here() last gave.
    std::uint64_t came_ = 0;
    std::uint64_t shown_ = 0;
    // The name is taken in the downloads folder (see open_taken_name).
    bool name_refused_ = false;
    bool opened_partial_ = false;  // the open of the partial file began
    // The sender's source changed while it was read: the bytes that came are of no one version
    // of the file, and the partial file goes with the attempt.
    bool drop_partial_ = false;
    async::Signal give_up_;
    // The control connection closed or the sender's failure came while bytes were received:
    // the receive ends its reading and writes what came, in order, before the exchange ends as
    // that end says. Touched only on the task's strand.
    bool receiving_ = false;
    async::Signal link_ending_;
    async::Signal receive_done_;
    bool link_ended_ = false;
    std::optional<TaError> sender_failure_;
    // The sender's SendOk, seen while its bytes still come; channel_ keeps its own copy for
    // finish(). Subscribed with the task, so that one sent before the reading began counts.
    MsgInbox send_ok_;
    // The reading ended on the SendOk before the stream's end: bytes sent may never have come,
    // so the answer is Cancel, never the RecvOk that confirms every byte sent.
    bool stopped_short_ = false;
    // The user paused or removed the file while its bytes came, and the sender was told Cancel:
    // a sender that had written its last bytes before it heard closes with its Hash all the
    // same, and that Cancel is the answer to it.
    bool cancelled_ = false;
    // The open of the partial file, until its outcome is taken.
    std::optional<async::Task<Result<std::unique_ptr<OsFile>>>> opening_;
};

// The file's own name from a name a peer sent: the text after its last '/' or '\\', without a
// leading drive prefix (a letter and a colon).
std::string last_path_component(std::string_view name);

}  // namespace tavirin::transfer
