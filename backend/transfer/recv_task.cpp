#include "transfer/recv_task.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "async/select.hpp"
#include "core/byte_stream.hpp"
#include "core/file_identity.hpp"
#include "core/incoming_without_bytes.hpp"
#include "core/partial_file.hpp"
#include "core/partial_owner.hpp"
#include "core/record_identity.hpp"
#include "core/ta_error.hpp"
#include "core/taken_name.hpp"
#include "core/vocabulary_conv.hpp"
#include "net/log.hpp"
#include "transfer/block_relay.hpp"
#include "transfer/file_hash.hpp"
#include "transfer/last_word.hpp"
#include "transfer/limits.hpp"
#include "transfer/low_water.hpp"
#include "transfer/progress.hpp"
#include "transfer/reading_notes.hpp"
#include "transfer/task_log.hpp"
#include "transfer/task_message.hpp"
#include "transfer/task_watch.hpp"
#include "transfer/transport.hpp"

namespace tavirin::transfer {

std::string last_path_component(std::string_view name) {
    if (name.size() >= 2 && std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':')
        name.remove_prefix(2);
    auto at = name.find_last_of("/\\");
    if (at != std::string_view::npos) name.remove_prefix(at + 1);
    return std::string(name);
}

namespace {

using Clock = std::chrono::steady_clock;

// Ends once nothing of the peer has arrived for `wait`, on any of its connections: on a slow
// link one transfer's bytes wait their turn behind the others' for long, and a peer whose bytes
// keep arriving is not silent.
asio::awaitable<void> peer_silent_for(const PeerLink& link, Clock::duration wait) {
    Clock::time_point since = Clock::now();
    for (;;) {
        co_await async::sleep(since + wait - Clock::now());
        const Clock::time_point now = Clock::now();
        since = last_heard(link, since, now);
        if (now - since >= wait) co_return;
    }
}

}  // namespace

std::variant<SyncRecord, std::unique_ptr<RecvTask>> RecvTask::create(
    std::shared_ptr<PeerLink> link, TransferId task_id, std::string file_name,
    SyncRecord sync_record, std::shared_ptr<Storage> storage, async::Handle runtime,
    std::chrono::steady_clock::duration file_size_wait,
    std::chrono::steady_clock::duration byte_wait) {
    IncomingFile offered;
    offered.peer = link->device_id();
    offered.name = file_name;
    offered.sync_record = sync_record;
    offered.ts = UtcTime::now();
    auto [id, snapshot] = storage->get_or_insert_incoming(std::move(offered));
    // A finished record is taken up anew only by an attempt that holds its partial file's name
    // (take_up_): an offer refused before that leaves it as it was, finished, with its count,
    // its size and its error; until it is taken up it keeps its size.
    const bool finished = receive_finished(snapshot);
    SyncMerge merged{SyncMerge::Outcome::Stored, std::nullopt};
    if (!finished) {
        merged = storage->merge_incoming_sync_record_if_same(id, snapshot, sync_record);
    } else if (sync_record.ts < snapshot.sync_record.ts) {
        merged = {SyncMerge::Outcome::Newer, snapshot.sync_record};
    }
    if (merged.outcome == SyncMerge::Outcome::Newer && merged.stored) return *merged.stored;
    // The claim follows the merge at once and holds only while the record's last action is
    // still the one the offer is taken for (the offer's, or a finished record's own until it is
    // taken up): a Pause of the user in between is answered as any newer record, and the sender
    // stops without an error.
    const SyncAction offered_for = finished ? snapshot.sync_record.action : sync_record.action;
    const bool claimed = storage->claim_incoming_if_same(id, snapshot, offered_for).has_value();
    if (!claimed) {
        auto now = storage->incoming_by_id(id);
        if (!now.empty() && same_record(now.front().second, snapshot) &&
            now.front().second.sync_record.action != offered_for)
            return now.front().second.sync_record;
    }
    if (!finished && merged.outcome == SyncMerge::Outcome::Stored)
        (void)storage->set_incoming_error_if_same(id, snapshot, std::nullopt);
    auto task = std::make_unique<RecvTask>(std::move(link), task_id, std::move(file_name), id,
                                           std::move(snapshot), std::move(storage), runtime);
    task->claimed_ = claimed;
    task->file_size_wait_ = file_size_wait;
    if (finished) task->take_up_ = sync_record;
    task->byte_wait_ = byte_wait;
    return task;
}

RecvTask::RecvTask(std::shared_ptr<PeerLink> link, TransferId task_id, std::string file_name,
                   RecordId incoming_id, IncomingFile snapshot, std::shared_ptr<Storage> storage,
                   async::Handle /*runtime*/)
    : link_(std::move(link)),
      connection_(link_->connection()),
      task_id_(task_id),
      file_name_(std::move(file_name)),
      incoming_id_(incoming_id),
      snapshot_(std::move(snapshot)),
      storage_(std::move(storage)),
      channel_(*link_, task_id),
      meter_(ProgressMeter::Clock::now()),
      send_ok_(link_->subscribe([task_id](const ::api2::Msg& msg) {
          return is_task_msg_of(msg, task_id) && msg.send_task_msg().has_send_ok();
      })) {}

// ---- the frame

bool RecvTask::report_recv_progress(std::uint64_t received, ByteStream* bytes) {
    received_ = received;
    const std::uint64_t here = arrived_here(bytes);
    auto speed = meter_.due(ProgressMeter::Clock::now(), here);
    if (!speed) return true;
    task_log()->trace("[RecvTask] speed {:.2f} MB/s", *speed);
    storage_->set_incoming_speed_if_same(incoming_id_, snapshot_, *speed);
    return storage_->set_incoming_transferred_if_same(incoming_id_, snapshot_,
                                                      start_offset_ + here);
}

std::uint64_t RecvTask::arrived_here(ByteStream* bytes) {
    std::uint64_t here = std::max(received_, came_);
    if (bytes) here += bytes->bytes_waiting().value_or(0);
    {
        // Never past the announced size: more is refused, not received.
        std::lock_guard lock(size_mutex_);
        const std::uint64_t size = announced_size_.value_or(0);
        here = std::min(here, size - std::min(size, start_offset_));
    }
    shown_ = std::max(shown_, here);
    return shown_;
}

asio::awaitable<void> RecvTask::show_progress(ByteStream* bytes) {
    for (;;) {
        (void)report_recv_progress(received_, bytes);
        co_await async::sleep(progress_look_every);
    }
}

void RecvTask::store_incoming_error(TaError error) {
    // A finished record refused before its attempt held the name's claim stays as it was; a
    // refusal of its name once the claim is held (a file of it is there) shows on it, as on any.
    if (take_up_ && !claim_) return;
    (void)storage_->set_incoming_error_if_same(incoming_id_, snapshot_, std::move(error));
}

void RecvTask::reset_incoming_on_exit() {
    // What the partial file holds now, not the last once-a-second report; an attempt that never
    // measured its file knows nothing of it, and leaves the count of the earlier ones.
    if (measured_) {
        storage_->settle_incoming_transferred_if_same(incoming_id_, snapshot_,
                                                      start_offset_ + received_);
    }
    storage_->set_incoming_speed_if_same(incoming_id_, snapshot_, std::nullopt);
    (void)storage_->set_incoming_state_if_same(incoming_id_, snapshot_, TransferState::Paused);
}

void RecvTask::send_task_msg(TaskMsg msg) {
    link_->publish(task_envelope(task_id_, std::move(msg)));
}

namespace {
class ResetOnExit {
public:
    explicit ResetOnExit(RecvTask* task, void (RecvTask::*reset)()) : task_(task), reset_(reset) {}
    ~ResetOnExit() { (task_->*reset_)(); }
    ResetOnExit(const ResetOnExit&) = delete;
    ResetOnExit& operator=(const ResetOnExit&) = delete;

private:
    RecvTask* task_;
    void (RecvTask::*reset_)();
};
}  // namespace

asio::awaitable<void> RecvTask::run(std::unique_ptr<RecvTask> task) {
    if (!task->claimed_) {
        task_log()->error("failed to lock");
        // Another attempt of the record runs (its device offers the name a second time) or the
        // record is gone: the offer ends at once, as every second receive of a name does.
        task->send_task_msg(recv_fail_msg(TaError::other(std::string(receive_running_text))));
        co_return;
    }
    ResetOnExit reset(task.get(), &RecvTask::reset_incoming_on_exit);
    auto outcome = co_await async::select(task->transfer(), task->wait_send_fail(),
                                          task->wait_disconnect(), task->give_up_.wait());
    // A receive that the link's end stopped returned once it had written what came; the
    // exchange ends as that end says.
    if (outcome.index() == 0 && !std::get<0>(outcome) && task->link_ended_) {
        if (task->sender_failure_)
            outcome.emplace<1>(*task->sender_failure_);
        else
            outcome.emplace<2>();
    }
    // A receive that gives up (another offer needed its place, or no byte came in time) keeps
    // its transport until the sender has its Cancel (last_word); every other end closes it as
    // the transfer step's end did.
    const bool gave_up =
        outcome.index() == 3 || (outcome.index() == 0 && !std::get<0>(outcome) && task->quiet_);
    if (!gave_up) task->transport_.reset();
    // A rename that had begun when the other branch won is seen to its end first: once the file
    // has its own name the transfer is Complete, whatever ended the exchange, and no error of
    // the exchange belongs on its record.
    const bool committed = co_await task->commit_settled();
    const TaError source_changed = TaError::user_friendly(std::string(source_changed_text));
    if ((outcome.index() == 0 && !std::get<0>(outcome) &&
         std::get<0>(outcome).error() == source_changed) ||
        (outcome.index() == 1 && std::get<1>(outcome) == source_changed))
        task->drop_partial_ = !committed;
    switch (outcome.index()) {
        case 0: {
            auto& result = std::get<0>(outcome);
            if (!result && task->quiet_) {
                co_await task->cancel_before_closing();
            } else if (!result) {
                task->send_task_msg(recv_fail_msg(result.error()));
                // Cut off: the record goes on by itself, as after a closed connection.
                if (!task->channel_.cut_off())
                    task->store_incoming_error(std::move(result).error());
                else
                    task_log()->warn(
                        "[RecvTask][{}] cut off: the sender sent the task more "
                        "messages than it holds ({})",
                        task->file_name_, error_debug(result.error()));
            }
            break;
        }
        case 1:
            if (!committed) task->store_incoming_error(std::move(std::get<1>(outcome)));
            break;
        case 3:
            // Another address's offer needed the place: this receive ends as a quiet one does.
            if (!committed) co_await task->cancel_before_closing();
            break;
        default:
            break;
    }
    task->transport_.reset();
    bool sized;
    {
        std::lock_guard lock(task->size_mutex_);
        sized = task->announced_size_.has_value();
    }
    // Only while no other receive of the same record has given it a size meanwhile, and only
    // while it is the same record: one removed meanwhile may have left its id to a new one.
    if (!sized) {
        (void)task->storage_->remove_incoming_if(
            {task->incoming_id_},
            [&snapshot = task->snapshot_](RecordId, const IncomingFile& record) {
                return !record.size && same_record(record, snapshot);
            });
    }
    co_await task->let_go_of_file();
}

asio::awaitable<void> RecvTask::cancel_before_closing() {
    ::api2::Msg envelope = task_envelope(task_id_, cancel_msg());
    const std::optional<api2::WriteProgress::Watch> frame =
        transport_ ? link_->watch_frame(envelope.id()) : std::nullopt;
    link_->publish(std::move(envelope));
    co_await until_frame_taken(frame, word_before_close_wait);
}

asio::awaitable<bool> RecvTask::commit_settled() {
    if (!commit_) co_return committed_;
    // A join gives the outcome once: when finish() took it, it noted it.
    auto committed = co_await commit_->join();
    if (committed) committed_ = committed->ok();
    co_return committed_;
}

asio::awaitable<void> RecvTask::let_go_of_file() {
    // An open that a lost select left running may still make the file.
    if (opening_) {
        auto opened = co_await opening_->join();
        opening_.reset();
        if (opened && *opened) file_ = std::move(**opened);
    }
    // A chunk write (or any other job) that a lost select left running still lands in the
    // partial file: the next attempt may measure the file only after it has.
    bool empty = false;
    if (file_) {
        co_await file_->file().settle();
        // Such a write counts too: the record shows what the next attempt will find.
        auto held = co_await file_->file().len();
        if (held && *held >= start_offset_) received_ = *held - start_offset_;
        empty = held && *held == 0 && !in_place_ && !committed_;
    }
    // Bytes of no one version of the sender's file: the next attempt starts from nothing.
    const bool drop = drop_partial_ && file_ && opened_partial_ && !in_place_;
    if (drop) {
        start_offset_ = 0;
        received_ = 0;
    }
    // The record shows what the file holds before the claim goes: the next claimant must see
    // this record's bytes in it as this record's (partial_owner.hpp).
    if (measured_) {
        storage_->settle_incoming_transferred_if_same(incoming_id_, snapshot_,
                                                      start_offset_ + received_);
    }
    file_.reset();
    // An attempt that ended before its first byte leaves nothing: no file, and no record that
    // holds no byte (the sender keeps its own and offers again). Still under the claim, so no
    // other attempt of the name is at work; a record the user paused or that completed stays.
    // A refusal of the name (a file of it is there) stays on the record for the user to see.
    if (empty || drop)
        (void)co_await remove_partial_file_in_its_folder(*storage_, incoming_id_, snapshot_);
    // An attempt dropped before it opened the partial file received nothing either. One whose
    // bytes came but were not written yet (the sender's failure won) keeps its record.
    const bool before_open = claim_ && !opened_partial_ && !in_place_ && !name_refused_;
    if ((empty && arrived_ == 0) || before_open) {
        (void)remove_incoming_without_bytes(
            *storage_, incoming_id_, snapshot_, [](const IncomingFile& record) {
                return record.sync_record.action == SyncAction::Resume;
            });
    }
    claim_.reset();
}

bool RecvTask::incoming_starting() const {
    auto found = storage_->incoming_by_id(incoming_id_);
    return !found.empty() && same_record(found.front().second, snapshot_) &&
           found.front().second.status == TransferState::Starting;
}

// ---- the transfer proper

asio::awaitable<Result<void>> RecvTask::transfer() {
    auto log = task_log();
    log->trace("append file");
    // Bounded like every request: an offer whose size never comes must not hold its record.
    auto waited = co_await read_within(file_size_wait_);
    if (!waited) co_return TaError::other("timed out waiting for the file size");
    std::optional<TaskMsg> read = std::move(*waited);
    if (read && read->has_send_fail()) co_return error_from_proto(read->send_fail());
    if (!read || !read->has_file_size())
        co_return TaError::other("protocol error, expected file size, got " + debug_read(read));
    const std::uint64_t size = read->file_size();
    {
        std::lock_guard lock(size_mutex_);
        announced_size_ = size;
    }
    // A finished record takes the offer's size only once it is taken up (below).
    if (!take_up_) storage_->set_incoming_size_if_same(incoming_id_, snapshot_, size);

    // The partial file's name comes from the file name alone: while another receive (of
    // another device, or over the gRPC peer service) writes it, this one keeps off it, and off
    // whatever another device's transfer left in it.
    auto claim = claim_partial_file(*storage_, incoming_id_, snapshot_);
    if (!claim) co_return claim.error();
    claim_.emplace(std::move(claim->claim));
    const PartialStart start = claim->start;
    auto taken = co_await open_taken_name(*storage_, incoming_id_, snapshot_, size);
    if (!taken) {
        name_refused_ = true;
        co_return taken.error();
    }
    if (*taken) {
        // Its length is the start: nothing more can come, and the hash decides.
        in_place_ = true;
        file_ = std::move(*taken);
    } else {
        // The claim found a finished record's partial file nobody's (Anew): from here on the
        // record is a receive again, of the offered size, and counts nothing of the file until
        // bytes come.
        if (take_up_) {
            (void)storage_->take_up_incoming_anew_if_same(incoming_id_, snapshot_, *take_up_);
            storage_->set_incoming_size_if_same(incoming_id_, snapshot_, size);
            (void)storage_->set_incoming_error_if_same(incoming_id_, snapshot_, std::nullopt);
            take_up_.reset();
        }
        // A task of its own, seen to its end even when this step is dropped: the file it
        // makes must not outlive the attempt unseen.
        opened_partial_ = true;
        opening_ = async::spawn(open_partial_file(storage_, incoming_id_, snapshot_, start));
        auto opened = co_await opening_->join();
        opening_.reset();
        if (!opened) co_return error_from_io(opened.error());
        if (!*opened) co_return opened->error();
        file_ = std::move(**opened);
    }
    AsyncFile& file = file_->file();
    auto end = co_await file.seek(AsyncFile::Whence::End, 0);
    if (!end) co_return end.error();
    start_offset_ = *end;
    measured_ = true;
    if (start_offset_ > size) {
        // Longer than the file being sent (it shrank, or it is another file now): resuming
        // could never complete, so start again from the beginning.
        if (auto cut = co_await file.set_len(0); !cut) co_return cut.error();
        auto at = co_await file.seek(AsyncFile::Whence::Start, 0);
        if (!at) co_return at.error();
        start_offset_ = 0;
    }
    send_task_msg(file_pos_msg(start_offset_));

    log->trace("get transport channel");
    auto transport = co_await transport_channel();
    if (!transport) co_return transport.error();
    transport_ = std::move(*transport);
    Stream& stream = *transport_;

    if (start_offset_ > 0) {
        // Exactly the bytes below the start, the ones the sender will not send again; the new
        // bytes go right after them. A pause or removal is seen between blocks. The sender may
        // have sent the rest and its closing message long before a slow disk gives these bytes,
        // and waits a limited time for the answer: notes tell it meanwhile that this side is
        // still there, as often as the sender's own tell this side.
        std::function<bool()> go_on = [this] { return incoming_starting(); };
        auto hashing = hash_while_noting(file, hash_, start_offset_, std::move(go_on), *link_,
                                         task_id_, byte_wait_ / 3);
        auto fed = co_await std::move(hashing);
        if (!fed) co_return TaError::user_friendly("failed to calculate hash");
        if (*fed < start_offset_) {
            if (!incoming_starting()) co_return co_await stop_before_progress();
            co_return TaError::user_friendly("failed to calculate hash");
        }
        auto at =
            co_await file.seek(AsyncFile::Whence::Start, static_cast<std::int64_t>(start_offset_));
        if (!at) co_return at.error();
    }

    log->trace("start");
    // Refused only when the user paused or removed the file meanwhile.
    if (!storage_->set_incoming_state_if_same(incoming_id_, snapshot_, TransferState::Progress))
        co_return co_await stop_before_progress();

    log->trace("recv");
    if (auto received = co_await receive(file, stream); !received) co_return received.error();

    log->trace("finish");
    if (auto finished = co_await finish(); !finished) co_return finished.error();
    log->trace("done ok");
    co_return Result<void>{};
}

asio::awaitable<Result<Stream>> RecvTask::transport_channel() {
    if (!connection_) co_return TaError::user_friendly("disconnected");
    auto waited = co_await read_within(byte_wait_);
    if (!waited) co_return went_quiet();
    std::optional<TaskMsg> read = std::move(*waited);
    if (read && read->has_use_transport_id())
        co_return co_await storage_->take_transport(link_->device_id(),
                                                    id_from_proto(read->use_transport_id()));
    if (read && read->has_open_transport()) {
        auto dialled = co_await dial(connection_->peer_ip, peer_port, storage_->peer_sockets());
        if (!dialled) co_return dialled.error();
        Stream stream = std::move(*dialled);
        auto own_id = storage_->own_id();
        if (!own_id) co_return own_id.error();
        auto greeted =
            co_await greet_transport(stream, *own_id, id_from_proto(read->open_transport()));
        if (!greeted) co_return greeted.error();
        co_return std::move(stream);
    }
    if (read && read->has_send_fail()) co_return error_from_proto(read->send_fail());
    co_return TaError::other("protocol error, expected transport message, got " + debug_read(read));
}

namespace {

struct Filled {
    std::size_t count = 0;
    bool ended = false;
    // What ended the stream, after the `count` bytes that came before it.
    std::error_code error;
};

// Fills the chunk unless the stream ends first: one file write per chunk. Each read that brings
// bytes moves `arrived` and `came`.
asio::awaitable<Filled> fill_chunk(Stream& transport, std::span<std::byte> chunk,
                                   std::atomic<std::uint64_t>& arrived, std::uint64_t& came,
                                   LowWater& mark) {
    Filled filled;
    while (filled.count < chunk.size()) {
        auto [ec, got] = co_await transport.reader.read_some(
            asio::buffer(chunk.data() + filled.count, chunk.size() - filled.count));
        mark.read_done();
        if (ec) {
            filled.ended = true;
            if (ec != asio::error::eof) filled.error = ec;
            break;
        }
        filled.count += got;
        arrived += got;
        came += got;
    }
    co_return filled;
}

// Ends once no byte has come for `wait` (none read into `arrived`, none more waiting in
// `stream` for a read that a low-water mark holds back, nothing of the peer on its other
// connections) and, before the first byte, no note of the sender's that counts came in that
// time either (looked at four times as often, so at most a quarter later).
asio::awaitable<void> quiet_for(const PeerLink& link, const std::atomic<std::uint64_t>& arrived,
                                ByteStream* stream, ReadingNotes& notes, Clock::duration wait) {
    auto waiting = [stream] { return stream ? stream->bytes_waiting() : std::nullopt; };
    std::uint64_t seen = arrived.load();
    std::optional<std::size_t> seen_waiting = waiting();
    auto since = Clock::now();
    for (;;) {
        co_await async::sleep(wait / 4);
        const std::uint64_t now = arrived.load();
        const std::optional<std::size_t> now_waiting = waiting();
        const bool heard = notes.heard() && now == 0;
        if (now != seen || now_waiting != seen_waiting || heard) {
            seen = now;
            seen_waiting = now_waiting;
            since = Clock::now();
        } else if (Clock::now() - since >= wait) {
            since = last_heard(link, since, Clock::now());
            if (Clock::now() - since >= wait) co_return;
        }
    }
}

}  // namespace

asio::awaitable<Result<void>> RecvTask::receive(AsyncFile& file, Stream& transport) {
    // Bulk bytes from here on: a read wakes for a good share of a chunk, not for every burst.
    ByteStream* bytes = transport.reader.stream();
    LowWater mark(bytes, receive_low_water, progress_look_every);
    std::uint64_t room;
    {
        std::lock_guard lock(size_mutex_);
        room = announced_size_.value_or(0) - std::min(announced_size_.value_or(0), start_offset_);
    }
    const BlockVisitor visit = feed(hash_);
    std::atomic<std::uint64_t>& arrived = arrived_;
    // What the first read met instead of bytes: the stream gives its end only once.
    std::error_code first_end;
    // What ended the stream after bytes that are written first.
    std::error_code failed;
    auto receive_chunk = [&transport, &arrived, &came = came_, &first_end, &failed,
                          &mark](FileBlock block) -> asio::awaitable<FilledBlock> {
        if (first_end && transport.reader.buffered().empty()) {
            if (first_end == asio::error::eof) co_return FilledBlock{std::move(block), 0, true};
            co_return FilledBlock{std::move(block), error_from_io(first_end), true};
        }
        auto filling = fill_chunk(transport, block, arrived, came, mark);
        Filled filled = co_await std::move(filling);
        if (filled.error && filled.count == 0)
            co_return FilledBlock{std::move(block), error_from_io(filled.error), true};
        failed = filled.error;
        co_return FilledBlock{std::move(block), filled.count, filled.ended};
    };
    // Each chunk is written and hashed in one job, while the next ones arrive; the blocks
    // travel into each job and back, never copied.
    std::uint64_t received = 0;
    auto write_chunk = [this, &file, &visit, &received, room, bytes](
                           FileBlock& block, std::size_t n) -> asio::awaitable<Result<bool>> {
        if (n == 0) co_return false;
        // Bytes past the announced size are never written: the file would not be the one
        // offered, and a peer could fill the disk under a small offer.
        if (n > room - received) {
            if (in_place_) co_return TaError::user_friendly("already exists");
            co_return TaError::other("more bytes than announced");
        }
        BlockVisitor job_visit = visit;
        auto written = co_await file.write_block(std::move(block), n, std::move(job_visit));
        block = std::move(written.block);
        if (!written.count) co_return written.count.error();
        received += n;
        // The store refused the progress: the user paused or removed the file.
        if (!report_recv_progress(received, bytes)) {
            cancelled_ = true;
            send_task_msg(cancel_msg());
            co_return false;
        }
        co_return true;
    };
    // The chunk buffers only once the first bytes are there: a receive whose sender is silent
    // holds none. The end of the stream or an error sticks, so the relay meets it again.
    auto relay_all = [&]() -> asio::awaitable<Result<void>> {
        if (transport.reader.buffered().empty()) {
            auto filling = transport.reader.fill();
            first_end = co_await std::move(filling);
            mark.read_done();
            if (!first_end) ++arrived;
        }
        co_return co_await relay_chunks(chunk_size, std::move(receive_chunk),
                                        std::move(write_chunk));
    };
    // Bytes that wait under the low-water mark while the sender holds are taken all the same.
    auto relay = [&]() -> asio::awaitable<Result<void>> {
        auto relaying = relay_all();
        auto lingering = mark.take_lingering(arrived);
        auto relayed = co_await async::select(std::move(relaying), std::move(lingering));
        co_return std::move(std::get<0>(relayed));
    };
    // Before its first byte a resumed sender reads the bytes this side already has, which a
    // slow source may take far longer than the byte wait to give: its reading notes count as
    // life until that byte, however slowly it reads them; while another address waits for this
    // receive's place, the place goes round all the same. A sender that says nothing at all is
    // cut at the byte wait, and so is one that only sends notes for a receive that starts from
    // nothing.
    ReadingNotes notes(*link_, task_id_, start_offset_);
    // The sender went quiet, or the user paused or removed the file (seen at once, also while
    // the sender is silent in the middle of a chunk): the reading ends, so that what came, in
    // the chunk being filled and queued for a read that the low-water mark holds back, is
    // written to the partial file, in order, for the next attempt. A stream that cannot end its
    // reading, or a relay that does not settle within a byte wait, is cut as it is.
    // The control connection's close and the sender's failure end it the same way, and so does
    // the sender's SendOk once the stream has not ended within a grace after it.
    enum class Ending { None, Quiet, Stopping, LinkEnded, SenderStopped };
    Ending ending = Ending::None;
    receiving_ = true;
    struct Done {
        async::Signal done;
        ~Done() { done.fire(); }
    } done{receive_done_};
    auto watch = [&]() -> asio::awaitable<void> {
        auto quiet = quiet_for(*link_, arrived, bytes, notes, byte_wait_);
        auto why = co_await async::select(std::move(quiet), wait_stopping(), link_ending_.wait(),
                                          sender_stopped());
        ending = why.index() == 0   ? Ending::Quiet
                 : why.index() == 1 ? Ending::Stopping
                 : why.index() == 2 ? Ending::LinkEnded
                                    : Ending::SenderStopped;
        if (bytes && bytes->end_reading()) co_await async::sleep(byte_wait_);
    };
    // The speed counts from here: not the exchange before, nor the hash of what this side had.
    meter_ = ProgressMeter(ProgressMeter::Clock::now(), arrived_here(bytes));
    auto relaying = relay();
    auto watching = watch();
    auto showing = show_progress(bytes);
    auto outcome =
        co_await async::select(std::move(relaying), std::move(watching), std::move(showing));
    if (outcome.index() == 0 && !std::get<0>(outcome)) co_return std::move(std::get<0>(outcome));
    if (ending == Ending::Quiet) co_return went_quiet();
    if (ending == Ending::Stopping) {
        if (!cancelled_) send_task_msg(cancel_msg());
        cancelled_ = true;
        co_return Result<void>{};
    }
    if (ending == Ending::LinkEnded) co_return TaError::other("the exchange ended");
    if (ending == Ending::SenderStopped) {
        task_log()->info("[RecvTask][{}] the sender stopped early: the receive keeps what came",
                         file_name_);
        stopped_short_ = true;
    }
    if (failed) co_return error_from_io(failed);
    co_return Result<void>{};
}

asio::awaitable<void> RecvTask::sender_stopped() {
    auto seen = co_await send_ok_.recv();
    // The link's end is watched apart.
    if (!seen && !seen.lagged()) co_await async::Signal().wait();
    co_await async::sleep(sender_stop_grace);
}

asio::awaitable<void> RecvTask::wait_stopping() {
    auto records = storage_->subscribe_incoming();
    const RecordId id = incoming_id_;
    // Another record under the id counts as gone: the user removed this one.
    auto stopping = [id, &began = snapshot_](const IncomingList& list) {
        for (const auto& [rid, record] : list)
            if (rid == id)
                return !same_record(record, began) || record.status != TransferState::Progress;
        return true;
    };
    (void)co_await records.wait_for(stopping);
}

// The user paused or removed the file before its bytes began to flow: that ends as a pause.
// The sender hears Cancel and closes the exchange; nothing is committed.
asio::awaitable<Result<void>> RecvTask::stop_before_progress() {
    task_log()->trace("stopped before progress");
    send_task_msg(cancel_msg());
    auto read = co_await channel_.read();
    if (read && read->has_send_fail()) co_return error_from_proto(read->send_fail());
    if (read && read->has_send_ok()) send_task_msg(recv_ok_msg());
    // A sender that had nothing left to send closes with the hash, and a RecvOk would make it
    // mark the file complete.
    if (read && read->has_hash()) send_task_msg(cancel_msg());
    co_return Result<void>{};
}

asio::awaitable<Result<void>> RecvTask::finish() {
    (void)storage_->set_incoming_transferred_if_same(incoming_id_, snapshot_,
                                                     start_offset_ + received_);
    bool all_here;
    bool empty;
    {
        std::lock_guard lock(size_mutex_);
        all_here = announced_size_ && start_offset_ + received_ == *announced_size_;
        empty = announced_size_ == std::uint64_t{0};
    }
    // The sender may hash a large file for minutes before its Hash comes, so that wait has no
    // limit. An empty file takes no time to hash: its Hash is awaited as long as a byte is, so a
    // sender that offers one and goes silent holds no place.
    std::optional<TaskMsg> read;
    if (empty) {
        auto waited = co_await read_within(byte_wait_);
        if (!waited) co_return went_quiet();
        read = std::move(*waited);
    } else {
        read = co_await channel_.read();
    }
    if (read && read->has_send_fail()) co_return error_from_proto(read->send_fail());
    if (!all_here) {
        if (cancelled_ && read && read->has_hash()) co_return Result<void>{};
        if (!read || !read->has_send_ok())
            co_return TaError::other("protocol error, expected send ok, got " + debug_read(read));
        // Cancel ends the sender's attempt as a pause, as the SendOk says it is.
        send_task_msg(stopped_short_ ? cancel_msg() : recv_ok_msg());
        co_return Result<void>{};
    }
    if (!read || !read->has_hash())
        co_return TaError::other("protocol error, expected hash, got " + debug_read(read));
    // The sender may hash a large file for minutes once every byte is here: a record the user
    // paused or removed meanwhile is not committed, and Cancel keeps the sender's record
    // resumable (a RecvOk would make it mark the file complete). A pause goes on later from the
    // whole partial file.
    auto still_to_commit = [this] {
        if (storage_->incoming_in_progress_if_same(incoming_id_, snapshot_)) return true;
        task_log()->trace("stopped before the commit");
        send_task_msg(cancel_msg());
        return false;
    };
    if (in_place_) {
        // hash_ saw the whole file that has the name. Another file: it stays as it is.
        if (hash_->digest() != read->hash()) co_return TaError::user_friendly("already exists");
        if (!still_to_commit()) co_return Result<void>{};
        (void)storage_->complete_incoming_if_same(incoming_id_, snapshot_);
        committed_ = true;
        send_task_msg(recv_ok_msg());
        co_return Result<void>{};
    }
    // hash_ saw the partial file's old bytes and then every byte as it arrived; that is the
    // file's content because this task's claim kept every other writer off the partial file.
    if (hash_->digest() != read->hash()) {
        // A partial file that cannot match would fail every later attempt the same way.
        file_.reset();
        (void)co_await remove_partial_file_in_its_folder(*storage_, incoming_id_, snapshot_);
        start_offset_ = 0;
        received_ = 0;
        (void)storage_->set_incoming_transferred_if_same(incoming_id_, snapshot_, 0);
        co_return TaError::user_friendly("hashes didn't match");
    }
    auto written = co_await file_->file().identity();
    if (!written) co_return written.error();
    if (!still_to_commit()) co_return Result<void>{};
    commit_ = start_commit(storage_, incoming_id_, snapshot_, file_->uri(), *written);
    auto committed = co_await commit_->join();
    if (!committed) co_return error_from_io(committed.error());
    if (!committed->ok()) co_return committed->error();
    committed_ = true;
    send_task_msg(recv_ok_msg());
    co_return Result<void>{};
}

asio::awaitable<std::optional<std::optional<TaskMsg>>> RecvTask::read_within(
    std::chrono::steady_clock::duration wait) {
    auto outcome = co_await async::select(channel_.read(), peer_silent_for(*link_, wait));
    if (outcome.index() == 1) co_return std::nullopt;
    co_return std::move(std::get<0>(outcome));
}

TaError RecvTask::went_quiet() {
    quiet_ = true;
    task_log()->info("[RecvTask][{}] no byte came for {} ms: the receive ends", file_name_,
                     std::chrono::duration_cast<std::chrono::milliseconds>(byte_wait_).count());
    return TaError::other("no byte came in time");
}

// ---- the watcher

asio::awaitable<TaError> RecvTask::wait_send_fail() {
    auto seen = co_await watch_for_case(*link_, task_id_, TaskMsg::kSendFail);
    TaError failure = std::holds_alternative<std::string>(seen)
                          ? TaError::other(std::get<std::string>(seen))
                          : error_from_proto(std::get<TaskMsg>(seen).send_fail());
    if (!link_ended_) sender_failure_ = failure;
    link_ended_ = true;
    co_await let_receive_keep();
    co_return failure;
}

asio::awaitable<void> RecvTask::wait_disconnect() {
    co_await watch_disconnect(connection_);
    link_ended_ = true;
    co_await let_receive_keep();
}

asio::awaitable<void> RecvTask::let_receive_keep() {
    // Before the receive began no byte came; after it returned every byte was written.
    if (!receiving_) co_return;
    link_ending_.fire();
    co_await receive_done_.wait();
}

}  // namespace tavirin::transfer
