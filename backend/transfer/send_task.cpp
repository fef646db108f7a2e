#include "transfer/send_task.hpp"

#include <algorithm>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <utility>
#include <variant>
#include <vector>

#include "api2/message_id.hpp"
#include "api2/reply.hpp"
#include "async/select.hpp"
#include "async/signal.hpp"
#include "core/byte_stream.hpp"
#include "core/record_identity.hpp"
#include "core/records_debug.hpp"
#include "core/stream.hpp"
#include "core/vocabulary_conv.hpp"
#include "net/elapsed_guard.hpp"
#include "net/log.hpp"
#include "transfer/block_relay.hpp"
#include "transfer/file_hash.hpp"
#include "transfer/last_word.hpp"
#include "transfer/limits.hpp"
#include "transfer/progress.hpp"
#include "transfer/reading_notes.hpp"
#include "transfer/task_log.hpp"
#include "transfer/task_message.hpp"
#include "transfer/task_watch.hpp"
#include "transfer/transport.hpp"

namespace tavirin::transfer {

namespace {
// `op`'s outcome, or none when `stop` completed first (`op` is then cancelled).
template <class T>
asio::awaitable<std::optional<T>> unless(asio::awaitable<T> op, asio::awaitable<void> stop) {
    auto outcome = co_await async::select(std::move(op), std::move(stop));
    if (outcome.index() == 1) co_return std::nullopt;
    co_return std::move(std::get<0>(outcome));
}

TaError file_gone() {
    return TaError::user_friendly("file is gone");
}

// The peer did not answer within the answer limit: a cut by its silence, which goes on by itself.
TaError silence() {
    return error_from_io(asio::error::timed_out);
}
}  // namespace

SendTask::SendTask(TransferId task_id, RecordId outgoing_id, const OutgoingFile& record,
                   Device device, std::shared_ptr<PeerLink> link, std::shared_ptr<Storage> storage,
                   async::Handle runtime, std::chrono::steady_clock::duration note_every,
                   std::chrono::steady_clock::duration request_limit)
    : storage_(std::move(storage)),
      outgoing_id_(outgoing_id),
      record_(record),
      uri_(record.uri),
      file_name_(record.name),
      sync_record_(record.sync_record),
      device_(std::move(device)),
      link_(std::move(link)),
      connection_(link_->connection()),
      task_id_(task_id),
      transport_id_(new_transfer_id()),
      runtime_(runtime),
      channel_(*link_, task_id),
      meter_(ProgressMeter::Clock::now()),
      note_every_(note_every),
      request_limit_(request_limit),
      size_(record.size) {}

// ---- the frame: lock, start, release, progress, errors, messages

bool SendTask::lock_outgoing_task() {
    // The resumer picked the record a moment ago: a Pause since then keeps it.
    return storage_->claim_outgoing_if_same(outgoing_id_, record_, SyncAction::Resume).has_value();
}

Result<void> SendTask::start_outgoing_transfer() {
    if (!storage_->set_outgoing_state_if_same(outgoing_id_, record_, TransferState::Progress))
        return file_gone();
    return {};
}

void SendTask::release_outgoing_task() {
    // What the peer took, not the last once-a-second report.
    storage_->settle_outgoing_transferred_if_same(outgoing_id_, record_, start_offset_ + taken_);
    storage_->set_outgoing_speed_if_same(outgoing_id_, record_, std::nullopt);
    // The receiver of a completed file holds no partial file of it: a later send of the name
    // that finds the file there compares it whole, as it does a file of any version.
    auto now = storage_->outgoing_by_id(outgoing_id_);
    if (!now.empty() && now.front().second.sync_record.action == SyncAction::Complete)
        storage_->set_outgoing_sent_version_if_same(outgoing_id_, record_, std::nullopt);
    (void)storage_->set_outgoing_state_if_same(outgoing_id_, record_, TransferState::Paused);
}

bool SendTask::report_send_progress() {
    const std::uint64_t taken_now = taken();
    auto speed = meter_.due(ProgressMeter::Clock::now(), taken_now);
    if (!speed) return true;
    task_log()->trace("[SendTask] speed {:.2f} MB/s", *speed);
    storage_->set_outgoing_speed_if_same(outgoing_id_, record_, *speed);
    return storage_->set_outgoing_transferred_if_same(outgoing_id_, record_,
                                                      start_offset_ + taken_now);
}

std::uint64_t SendTask::taken() {
    if (!transport_) return taken_;
    const std::uint64_t untaken = transport_->bytes_untaken().value_or(0);
    // Never back: the receiver may confirm every byte before the acknowledgements of the last
    // ones reach this side.
    taken_ = std::max(taken_, sent_ - std::min(sent_, untaken));
    return taken_;
}

asio::awaitable<void> SendTask::show_progress() {
    while (report_send_progress()) co_await async::sleep(progress_look_every);
}

asio::awaitable<void> SendTask::show_taken() {
    co_await show_progress();
    co_await async::Signal().wait();
}

void SendTask::store_outgoing_error(TaError error) {
    (void)storage_->set_outgoing_error_if_same(outgoing_id_, record_, std::move(error));
}

void SendTask::send_task_msg(TaskMsg msg) {
    link_->publish(task_envelope(task_id_, std::move(msg)));
}

bool SendTask::complete() const {
    std::lock_guard lock(size_mutex_);
    return size_ && start_offset_ + sent_ == *size_;
}

bool SendTask::outgoing_in_progress() const {
    return storage_->outgoing_in_progress_if_same(outgoing_id_, record_);
}

bool SendTask::record_still_here() const {
    auto found = storage_->outgoing_by_id(outgoing_id_);
    return !found.empty() && same_record(found.front().second, record_);
}

// ---- run

namespace {
// Puts the record back to Paused with no speed however the task ends once it holds the lock.
class ReleaseOnExit {
public:
    explicit ReleaseOnExit(std::function<void()> release) : release_(std::move(release)) {}
    ~ReleaseOnExit() { release_(); }
    ReleaseOnExit(const ReleaseOnExit&) = delete;
    ReleaseOnExit& operator=(const ReleaseOnExit&) = delete;

private:
    std::function<void()> release_;
};
}  // namespace

asio::awaitable<void> SendTask::run(std::unique_ptr<SendTask> task) {
    if (!task->lock_outgoing_task()) {
        task_log()->error("failed to lock");
        co_return;
    }
    ReleaseOnExit release([&task] { task->release_outgoing_task(); });
    auto outcome = co_await async::select(task->transfer_heard_out(), task->recv_failed(),
                                          task->wait_cancel(), watch_disconnect(task->connection_));
    switch (outcome.index()) {
        case 0: {
            auto& result = std::get<0>(outcome);
            if (!result) {
                task->send_task_msg(send_fail_msg(result.error()));
                // Cut off: the record goes on by itself, as after a closed connection.
                if (!task->channel_.cut_off())
                    task->store_outgoing_error(std::move(result).error());
                else
                    task_log()->warn(
                        "[SendTask][{}] cut off: the receiver sent the task more "
                        "messages than it holds ({})",
                        task->file_name_, error_debug(result.error()));
            }
            break;
        }
        case 1:
            task->store_outgoing_error(std::move(std::get<1>(outcome)));
            break;
        case 2: {
            // The receiver stopped: it gave up (no byte came in time), or its user paused or
            // removed the file. The attempt ends as a pause, which goes on by itself. The
            // exchange is closed once, for a receiver that still follows it; no answer is
            // awaited, since one that gave up has closed its side. A source that changed
            // meanwhile fails instead, which the receiver must hear of.
            task_log()->trace("the receiver stopped");
            if (task->closed_) break;
            auto closed = co_await task->close_exchange();
            if (!closed && task->source_changed_) {
                task->send_task_msg(send_fail_msg(closed.error()));
                task->store_outgoing_error(std::move(closed).error());
            }
            break;
        }
        default:
            break;
    }
}

// ---- the transfer proper

asio::awaitable<Result<void>> SendTask::transfer_heard_out() {
    auto result = co_await transfer();
    if (result || !transport_broke_) co_return result;
    // The receiver's word may trail the transport's end (last_word.hpp): a Cancel or RecvFail
    // that comes meanwhile wins the select of run(), and only without one does the transport's
    // error stand. The user's Pause or removal ends the wait at once.
    task_log()->info("[SendTask][{}] the transport ended ({}): waiting for the receiver's word",
                     file_name_, error_debug(result.error()));
    auto waiting = async::sleep(
        std::min<std::chrono::steady_clock::duration>(request_limit_, word_after_break_wait));
    auto stopped = record_gone(true);
    auto waited = co_await async::select(std::move(waiting), std::move(stopped));
    if (waited.index() == 0) co_return result;
    // The user's Pause wins over the transport's end, whatever word was on its way: the attempt
    // ends as that pause, without an error, and a receiver that still follows hears what a
    // Pause while the bytes go tells it.
    task_log()->info("[SendTask][{}] paused or removed while the receiver's word was awaited",
                     file_name_);
    send_task_msg(send_ok_msg());
    co_return Result<void>{};
}

asio::awaitable<Result<void>> SendTask::transfer() {
    auto log = task_log();
    log->trace("connect");
    auto connected = co_await connect();
    if (!connected) co_return connected.error();
    if (*connected == Connected::Stop) co_return Result<void>{};

    log->trace("open read");
    auto opened = co_await storage_->os_services()->open_for_read(uri_);
    if (!opened) co_return opened.error();
    source_ = std::move(*opened);
    AsyncFile& file = source_->file();
    // Which file goes out: another one saved under its path meanwhile is not this send's.
    if (auto identity = co_await file.identity(); identity) {
        storage_->set_outgoing_sending_if_same(outgoing_id_, record_, *identity);
    }
    auto began = co_await file.version();
    if (!began) co_return began.error();
    began_ = *began;
    auto end = co_await file.seek(AsyncFile::Whence::End, 0);
    if (!end) co_return end.error();
    const std::uint64_t size = *end;
    {
        std::lock_guard lock(size_mutex_);
        size_ = size;
    }
    storage_->set_outgoing_size_if_same(outgoing_id_, record_, size);
    ::api2::Msg sized = task_envelope(task_id_, file_size_msg(size));
    const std::optional<api2::WriteProgress::Watch> sized_frame = link_->watch_frame(sized.id());
    link_->publish(std::move(sized));

    // Bounded like every request, from the frame's last byte: a receiver that has gone quiet
    // must not hold the record.
    auto waited = co_await unless(answer_within_limit(sized_frame), record_gone());
    if (!waited) co_return file_gone();
    if (!*waited) co_return silence();
    std::optional<TaskMsg> read = std::move(**waited);
    if (read && read->has_file_pos() && read->file_pos() <= size) {
        start_offset_ = read->file_pos();
        auto at =
            co_await file.seek(AsyncFile::Whence::Start, static_cast<std::int64_t>(start_offset_));
        if (!at) co_return at.error();
    } else if (read && read->has_cancel()) {
        // The receiver gave up before it took anything: a pause that goes on by itself.
        log->trace("the receiver stopped");
        co_return Result<void>{};
    } else if (read && read->has_recv_fail()) {
        co_return error_from_proto(read->recv_fail());
    } else {
        // A position beyond the end would make the receiver keep a partial file longer than
        // this one and end every attempt "OK" with nothing sent; refuse it.
        co_return TaError::other("protocol error, expected file pos, got " + debug_read(read));
    }

    if (!partial_of_this_version()) co_return Result<void>{};

    log->trace("get transport channel");
    auto transport = co_await unless(transport_channel(), record_gone());
    if (!transport) co_return file_gone();
    if (!*transport) co_return transport->error();
    Stream stream = std::move(**transport);
    transport_ = stream.writer.stream();
    // The stream goes with this step, also when a lost select drops it: what the peer took
    // is measured one last time while it is still open.
    struct Forget {
        SendTask* task;
        ~Forget() {
            (void)task->taken();
            task->transport_ = nullptr;
        }
    } forget{this};

    log->trace("start");
    if (auto started = start_outgoing_transfer(); !started) co_return started.error();
    // Where the receiver stands, in place of what an earlier attempt counted: that count is what
    // TCP acknowledged, and a receiver that stopped kept none of the bytes it had not read yet.
    (void)storage_->set_outgoing_transferred_if_same(outgoing_id_, record_, start_offset_);

    log->trace("send");
    if (auto sent = co_await send(file, stream); !sent) co_return sent.error();

    log->trace("shutdown");
    if (auto shut = stream.writer.stream()->shutdown_send(); shut) {
        transport_broke_ = true;
        co_return error_from_io(shut);
    }

    log->trace("finish");
    // The peer may take the last bytes long after they were written.
    auto finishing = finish();
    auto showing = show_taken();
    auto finished = co_await async::select(std::move(finishing), std::move(showing));
    if (auto& result = std::get<0>(finished); !result) co_return result.error();

    log->trace("done ok");
    co_return Result<void>{};
}

asio::awaitable<std::optional<std::optional<TaskMsg>>> SendTask::answer_within_limit(
    const std::optional<api2::WriteProgress::Watch>& frame) {
    if (!frame) co_return co_await async::with_timeout(request_limit_, channel_.read());
    auto outcome =
        co_await async::select(channel_.read(), api2::until_answer_due(*frame, request_limit_));
    if (outcome.index() == 1) co_return std::nullopt;
    co_return std::move(std::get<0>(outcome));
}

asio::awaitable<Result<SendTask::Connected>> SendTask::connect() {
    const std::uint64_t id = api2::next_message_id();
    // Only the answers to this request count; anything else with its id is ignored.
    auto replies = link_->subscribe([id](const ::api2::Msg& msg) {
        return msg.id() == id && (msg.has_send_task_rep() || msg.has_error());
    });
    ::api2::Msg request;
    request.set_id(id);
    auto* req = request.mutable_send_task_req();
    *req->mutable_task_id() = id_to_proto(task_id_);
    req->set_file_name(file_name_);
    *req->mutable_sync_record() = sync_record_to_proto(sync_record_);

    // The answer is due only once the peer has the whole request, which may wait behind a long
    // text's frame on a slow link.
    const std::optional<api2::WriteProgress::Watch> frame = link_->watch_frame(id);
    // Either an error or a newer record; any other outcome goes on.
    std::optional<Result<SyncRecord>> stop;
    if (!link_->publish(std::move(request))) {
        stop = TaError::user_friendly("connection lost");
    } else {
        auto wait_reply = [&]() -> asio::awaitable<std::optional<::api2::Msg>> {
            auto received = co_await replies.recv();
            if (!received) co_return std::nullopt;
            co_return std::move(received).value();
        };
        auto timed_reply = [&]() -> asio::awaitable<std::optional<std::optional<::api2::Msg>>> {
            if (!frame) co_return co_await async::with_timeout(request_limit_, wait_reply());
            auto outcome = co_await async::select(wait_reply(),
                                                  api2::until_answer_due(*frame, request_limit_));
            if (outcome.index() == 1) co_return std::nullopt;
            co_return std::move(std::get<0>(outcome));
        };
        auto answered = co_await unless(timed_reply(), record_gone());
        if (!answered) co_return file_gone();
        auto& reply = *answered;
        if (!reply) {
            stop = silence();
        } else if (!*reply) {
            stop = TaError::user_friendly("connection lost");
        } else if ((*reply)->has_error()) {
            stop = error_from_proto((*reply)->error());
        } else if ((*reply)->send_task_rep().has_newer_sync_record()) {
            stop = sync_record_from_proto((*reply)->send_task_rep().newer_sync_record());
        }
    }
    if (!stop) co_return Connected::Go;

    task_log()->trace("[SendTask::connect][{}] connect failed, {}", file_name_,
                      stop->ok() ? "Right(" + debug_string(stop->value()) + ")"
                                 : "Left(" + error_debug(stop->error()) + ")");
    if (!stop->ok()) co_return std::move(*stop).error();
    // A receiver that answers with a newer record has started no task, so nothing would read
    // what this task sent next: stop this attempt. The record keeps the later of the two, and
    // the resumer starts a new attempt with it when its action is Resume.
    (void)storage_->merge_outgoing_sync_record_if_same(outgoing_id_, record_, stop->value());
    co_return Connected::Stop;
}

asio::awaitable<Result<Stream>> SendTask::transport_channel() {
    if (!connection_) co_return TaError::user_friendly("disconnected");
    auto dialled = co_await dial(connection_->peer_ip, peer_port, storage_->peer_sockets());
    if (dialled) {
        Stream stream = std::move(*dialled);
        auto own_id = storage_->own_id();
        if (!own_id) co_return own_id.error();
        if (auto greeted = co_await greet_transport(stream, *own_id, transport_id_); !greeted)
            co_return greeted.error();
        send_task_msg(use_transport_msg(transport_id_));
        co_return std::move(stream);
    }
    // The receiver may reach this device where this device cannot reach it.
    send_task_msg(open_transport_msg(transport_id_));
    co_return co_await storage_->take_transport(device_.id, transport_id_);
}

asio::awaitable<Result<void>> SendTask::send(AsyncFile& file, Stream& transport) {
    net::ElapsedGuard elapsed("file_hash");
    auto hash = std::make_shared<StreamHash>();
    if (start_offset_ > 0) {
        // The receiver has these bytes already; the hash covers them too. A pause is noticed
        // between blocks, as the sending loop notices it between chunks. The receiver waits a
        // limited time for the first byte, and a slow source may take far longer to read them:
        // notes tell it meanwhile that this side is still there.
        std::function<bool()> go_on = [this] { return outgoing_in_progress(); };
        auto hashing = hash_while_noting(file, hash, start_offset_, std::move(go_on), *link_,
                                         task_id_, note_every_);
        auto fed = co_await std::move(hashing);
        if (!fed) co_return fed.error();
        if (*fed < start_offset_) co_return Result<void>{};
        auto at =
            co_await file.seek(AsyncFile::Whence::Start, static_cast<std::int64_t>(start_offset_));
        if (!at) co_return at.error();
    }
    const BlockVisitor visit = feed(hash);
    // Each chunk is read and hashed in one job, while the chunk before it goes out; the blocks
    // travel into each job and back, never copied.
    auto read_chunk = [&file, &visit](FileBlock block) -> asio::awaitable<FilledBlock> {
        BlockVisitor job_visit = visit;
        auto done = co_await file.read_block(std::move(block), std::move(job_visit));
        const bool last = !done.count || *done.count == 0;
        co_return FilledBlock{std::move(done.block), std::move(done.count), last};
    };
    // The receiver takes nothing past the size it was told, so a file that grew since then
    // fails here, before a byte past that size goes out. Left to the receiver, its refusal
    // would race its close of the transport, and this side could fail a write first.
    std::uint64_t room;
    {
        std::lock_guard lock(size_mutex_);
        room = size_.value_or(0) - std::min(size_.value_or(0), start_offset_);
    }
    std::uint64_t sent = 0;
    auto send_chunk = [this, &transport, &hash, &sent, room](
                          FileBlock& block, std::size_t n) -> asio::awaitable<Result<bool>> {
        if (n == 0) {
            whole_hash_ = hash->digest();
            co_return false;
        }
        if (n > room - sent) co_return TaError::other("more bytes than announced");
        // Counted as it goes: on a slow link one block's write waits for minutes, and what the
        // peer took of it shows meanwhile.
        auto written = co_await transport.writer.write_all(asio::buffer(block.data(), n), &sent_);
        if (written) {
            transport_broke_ = true;
            co_return error_from_io(written);
        }
        sent += n;
        // The store refuses once the user paused or removed the file: stop, not an error.
        co_return report_send_progress();
    };
    std::uint64_t left = chunk_size;
    {
        std::lock_guard lock(size_mutex_);
        if (size_) left = *size_ - std::min(*size_, start_offset_);
    }
    const auto block_size =
        static_cast<std::size_t>(std::clamp<std::uint64_t>(left, min_send_block, chunk_size));
    // The speed counts from here: not the exchange before, nor the hash of what the receiver
    // has.
    meter_ = ProgressMeter(ProgressMeter::Clock::now(), taken());
    auto relaying = relay_chunks(block_size, std::move(read_chunk), std::move(send_chunk));
    auto relayed = co_await async::select(std::move(relaying), record_gone(), show_progress());
    // The user removed or paused the file: its bytes stop at once, as at a refused report, also
    // while a read or a write is still waiting.
    if (relayed.index() != 0) co_return Result<void>{};
    co_return std::move(std::get<0>(relayed));
}

bool SendTask::partial_of_this_version() {
    if (start_offset_ == 0) {
        storage_->set_outgoing_sent_version_if_same(outgoing_id_, record_, began_);
        return true;
    }
    if (!record_.sent_version || *record_.sent_version == *began_) return true;
    task_log()->info(
        "[SendTask][{}] the file changed since the receiver's {} bytes of it were sent: the "
        "receiver drops them, and the file goes again from its first byte",
        file_name_, start_offset_);
    // Should the receiver keep them all the same (it does not know this failure), the next
    // attempt goes on from them as before, and the closing hash decides.
    storage_->set_outgoing_sent_version_if_same(outgoing_id_, record_, std::nullopt);
    send_task_msg(send_fail_msg(TaError::user_friendly(std::string(source_changed_text))));
    start_offset_ = 0;
    return false;
}

// Whether the bytes that went out are one whole version of the file: its version is the one
// the attempt began with (so it did not change while it was read), and a loop that read to the
// end found all the bytes announced. Checked before the closing Hash or SendOk, so that a
// receiver never commits, nor keeps to resume from, bytes of no one version.
asio::awaitable<Result<void>> SendTask::one_whole_version() {
    if (!source_ || !began_) co_return Result<void>{};
    auto now = co_await source_->file().version();
    if (!now) co_return now.error();
    if (*now != *began_) {
        source_changed_ = true;
        co_return TaError::user_friendly(std::string(source_changed_text));
    }
    // The file reads shorter than its size (a file of the kernel's attribute folders): the
    // receiver would keep a partial file that no attempt can ever complete.
    if (whole_hash_ && !complete()) co_return TaError::other("fewer bytes than announced");
    co_return Result<void>{};
}

asio::awaitable<Result<void>> SendTask::close_exchange() {
    (void)storage_->set_outgoing_transferred_if_same(outgoing_id_, record_,
                                                     start_offset_ + taken());
    TaskMsg closing;
    if (complete()) {
        // Without the Hash the receiver commits nothing: a file the user removed is not
        // delivered, and the receiver hears of it as before its bytes flowed.
        if (!record_still_here()) co_return file_gone();
        std::optional<std::uint64_t> hash = whole_hash_;
        // The sending loop did not read the file to its end (the receiver cancelled before the
        // bytes were to flow): hash it now, block by block, stopped with this task; through the
        // attempt's own open of it once there is one.
        if (!hash) {
            // A read the lost transfer step left running would move the position under it.
            if (source_) co_await source_->file().settle();
            auto hashing = source_ ? file_hash(source_->file())
                                   : hash_file_task(storage_->os_services(), uri_);
            auto hashed = co_await unless(std::move(hashing), record_gone());
            if (!hashed) co_return file_gone();
            if (!*hashed) co_return std::move(*hashed).error();
            hash = **hashed;
        }
        if (auto whole = co_await one_whole_version(); !whole) co_return whole.error();
        closing = hash_msg(*hash);
    } else {
        if (auto whole = co_await one_whole_version(); !whole) co_return whole.error();
        closing = send_ok_msg();
    }
    ::api2::Msg envelope = task_envelope(task_id_, std::move(closing));
    if (auto frame = link_->watch_frame(envelope.id())) closing_frame_.emplace(std::move(*frame));
    link_->publish(std::move(envelope));
    closed_ = true;
    co_return Result<void>{};
}

asio::awaitable<void> SendTask::answer_overdue() {
    using Clock = std::chrono::steady_clock;
    const Clock::duration every = std::clamp<Clock::duration>(
        request_limit_ / 8, std::chrono::milliseconds(10), std::chrono::seconds(1));
    std::uint64_t bytes = taken();
    // A resumed receiver reads the bytes it already had before it reads the rest, however long
    // its disk takes, and may have taken the rest and this message long before it answers.
    ReadingNotes notes(*link_, task_id_, start_offset_);
    // The frame's progress while the receiver does not have it whole.
    std::optional<api2::WriteProgress::Look> frame;
    if (closing_frame_) frame = closing_frame_->look();
    Clock::time_point since = Clock::now();
    for (;;) {
        co_await async::sleep(every);
        const Clock::time_point now = Clock::now();
        // Until the receiver has the frame, the connection's other bytes ahead of it count as
        // well; from then on only its own.
        if (frame) {
            const api2::WriteProgress::Look look = closing_frame_->look();
            if (look.frame_end && look.taken >= *look.frame_end) {
                frame.reset();
                since = now;
            } else if (look.written != frame->written || look.taken != frame->taken) {
                frame = look;
                since = now;
            }
        }
        const std::uint64_t bytes_now = taken();
        // Once the user paused, notes no longer hold the send: only the receiver's answer, or
        // its bytes, may still come within the limit.
        const bool heard = notes.heard() && outgoing_in_progress();
        if (bytes_now != bytes || heard) {
            bytes = bytes_now;
            since = now;
        }
        // What the receiver has yet to take may wait its turn behind the peer's other bytes on
        // a slow link: only a peer silent on all its connections lets that wait run out.
        const bool all_taken = !frame && (transport_ == nullptr || bytes_now >= sent_);
        if (!all_taken) since = last_heard(*link_, since, now);
        if (now - since >= request_limit_) co_return;
    }
}

asio::awaitable<Result<void>> SendTask::finish() {
    if (auto closed = co_await close_exchange(); !closed) co_return closed.error();
    // A Pause that made this a SendOk waits for the receiver's answer, which tells what it
    // took; one that comes later ends the wait at once. Once the Hash went, every byte did, and
    // the receiver's answer decides: a Pause since then must not drop the RecvOk of a receiver
    // that holds the whole file, or the two sides would tell different stories.
    const bool paused_ends = outgoing_in_progress() && !complete();
    auto outcome =
        co_await async::select(channel_.read(), answer_overdue(), record_gone(paused_ends));
    // Nothing answered in time: cut as a silent peer's exchange is, to go on by itself.
    if (outcome.index() == 1) {
        task_log()->trace("no answer came in time");
        if (outgoing_in_progress()) co_return silence();
        // The user's Pause meanwhile stands: the attempt ends as that pause, without an error,
        // and a receiver that still follows hears that no answer came.
        send_task_msg(send_fail_msg(silence()));
        co_return Result<void>{};
    }
    // Removed or paused meanwhile: the receiver closes the exchange as it would anyway, and
    // nothing of its outcome belongs on another record.
    if (outcome.index() == 2) {
        task_log()->trace("paused or removed while the answer was awaited");
        co_return Result<void>{};
    }
    auto& read = std::get<0>(outcome);
    if (read && read->has_recv_ok()) {
        // The receiver has every byte sent.
        taken_ = sent_;
        transport_ = nullptr;
        // Before the record turns Complete, which no later write of this attempt may touch.
        (void)storage_->set_outgoing_transferred_if_same(outgoing_id_, record_,
                                                         start_offset_ + taken_);
        if (complete()) (void)storage_->complete_outgoing_if_same(outgoing_id_, record_);
        co_return Result<void>{};
    }
    if (read && read->has_cancel()) {
        // The receiver gave up or was paused while the bytes or the Hash came: a pause that goes
        // on by itself.
        task_log()->trace("the receiver stopped");
        co_return Result<void>{};
    }
    if (read && read->has_recv_fail()) co_return error_from_proto(read->recv_fail());
    co_return TaError::other("protocol error, expected confirmation message, got " +
                             debug_read(read));
}

// ---- the watchers

asio::awaitable<void> SendTask::record_gone(bool or_paused) {
    auto records = storage_->subscribe_outgoing();
    const RecordId id = outgoing_id_;
    // Another record under the id counts as gone: the user removed this one.
    auto gone = [id, or_paused, &began = record_](const OutgoingList& list) {
        for (const auto& [rid, record] : list)
            if (rid == id)
                return !same_record(record, began) ||
                       (or_paused && record.status != TransferState::Progress);
        return true;
    };
    (void)co_await records.wait_for(gone);
}

asio::awaitable<TaError> SendTask::recv_failed() {
    auto seen = co_await watch_for_case(*link_, task_id_, TaskMsg::kRecvFail);
    if (auto* failure = std::get_if<std::string>(&seen))
        co_return TaError::other("[SendTask::recv_failed] " + *failure);
    co_return error_from_proto(std::get<TaskMsg>(seen).recv_fail());
}

asio::awaitable<void> SendTask::wait_cancel() {
    // A lost subscription ends the wait as a Cancel would.
    auto seen = co_await watch_for_case(*link_, task_id_, TaskMsg::kCancel);
    if (auto* lost = std::get_if<std::string>(&seen))
        task_log()->warn("[SendTask][{}] the receiver's answers were lost ({})", file_name_, *lost);
    else
        task_log()->info("[SendTask][{}] the receiver cancelled", file_name_);
}

}  // namespace tavirin::transfer
