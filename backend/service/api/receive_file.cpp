#include "service/api/receive_file.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "async/select.hpp"
#include "async/signal.hpp"
#include "async/task.hpp"
#include "core/incoming_without_bytes.hpp"
#include "core/os_services.hpp"
#include "core/partial_file.hpp"
#include "core/partial_owner.hpp"
#include "core/stream_hash.hpp"
#include "core/ta_error.hpp"
#include "core/taken_name.hpp"
#include "core/vocabulary_conv.hpp"
#include "net/elapsed_guard.hpp"
#include "net/log.hpp"
#include "service/api/call_result.hpp"
#include "service/api/log_targets.hpp"

namespace tavirin::service::api {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view more_than_announced_text = "more bytes than announced";

::api::SendFileRep error_answer(std::string_view text) {
    ::api::SendFileRep answer;
    answer.set_error(std::string(text));
    return answer;
}

::api::SendFileRep canceled_answer() {
    ::api::SendFileRep answer;
    answer.mutable_canceled();
    return answer;
}

// The partial file, its claim and the commit, kept until no job of the file runs: a write or
// the rename that an ended call left on the pool still lands, and only then may the next
// attempt claim and open the file.
struct PartialHold {
    std::shared_ptr<Storage> storage;  // holds the set of claims
    std::optional<PartialReceiveClaim> claim;
    std::unique_ptr<OsFile> file;
    // The open of the partial file, a task of its own: what it makes must not outlive the
    // attempt unseen when the call is dropped meanwhile.
    std::optional<async::Task<Result<std::unique_ptr<OsFile>>>> opening;
    std::optional<async::Task<Result<void>>> commit;
    std::optional<OpenReceives::Place> place;
    // The record the attempt began with, once it has one.
    RecordId id = 0;
    std::optional<IncomingFile> began;
    std::string name;
    bool in_place = false;
    bool open_began = false;    // the partial file, or the file in place, was taken up
    bool name_refused = false;  // a file of the name is there, and not this record's
    bool byte_came = false;
    bool paused = false;  // by the user
};

asio::awaitable<void> let_go(PartialHold hold) {
    if (hold.opening) {
        auto opened = co_await hold.opening->join();
        if (opened && *opened) hold.file = std::move(**opened);
        hold.opening.reset();
    }
    if (hold.commit) (void)co_await hold.commit->join();
    if (!hold.file) {
        // Dropped under the claim before the file was taken up: nothing came either.
        if (hold.claim && hold.began && !hold.open_began && !hold.name_refused)
            (void)remove_incoming_without_bytes(*hold.storage, hold.id, *hold.began);
        co_return;
    }
    co_await hold.file->file().settle();
    // An attempt that ended before its first byte leaves nothing: no file, and no record that
    // holds no byte. Still under the claim, so no other attempt of the name is at work; a file
    // that has its own name, one being committed and a record the user paused stay.
    if (hold.in_place || hold.commit || !hold.began) co_return;
    auto len = co_await hold.file->file().len();
    if (!len || *len != 0) co_return;
    hold.file.reset();
    (void)co_await remove_partial_file_in_its_folder(*hold.storage, hold.id, *hold.began);
    if (!hold.byte_came && !hold.paused)
        (void)remove_incoming_without_bytes(*hold.storage, hold.id, *hold.began);
}

// A receive that ends waits for its jobs (now()); one that is dropped (the call ended and
// aborted it) cannot wait, so a task of its own waits and lets go in its place.
class LetGoOnExit {
public:
    explicit LetGoOnExit(std::shared_ptr<Storage> storage) {
        hold_.emplace();
        hold_->storage = std::move(storage);
    }
    ~LetGoOnExit() {
        if (hold_) async::spawn(let_go(std::move(*hold_))).detach();
    }
    LetGoOnExit(const LetGoOnExit&) = delete;
    LetGoOnExit& operator=(const LetGoOnExit&) = delete;

    PartialHold& hold() { return *hold_; }

    asio::awaitable<void> now() {
        PartialHold hold = std::move(*hold_);
        hold_.reset();
        co_await let_go(std::move(hold));
    }

private:
    std::optional<PartialHold> hold_;
};

// Opens the partial file of the hold's record into the hold. A task of its own owns what it
// works with: it may outlive the call that began it.
asio::awaitable<Result<void>> open_partial(PartialHold& held, PartialStart start) {
    held.opening = async::spawn(open_partial_file(held.storage, held.id, *held.began, start));
    auto opened = co_await held.opening->join();
    held.opening.reset();
    if (!opened) co_return error_from_io(opened.error());
    if (!*opened) co_return std::move(*opened).error();
    held.file = std::move(**opened);
    co_return Result<void>{};
}

// What the sender hears when the partial file could not be opened: only the name refused for
// the folder it would open in is told as it is.
std::string open_failure_text(const TaError& error) {
    const bool refused = error == TaError::user_friendly(std::string(dot_name_in_home_text));
    return refused ? error.text() : "file lock error";
}

// The receiving steps from the lock on; what they leave behind the caller's guards clean up.
class Receiver {
public:
    Receiver(PartialHold& held, FileRequests& requests, FileAnswers& answers, RecordId id,
             IncomingFile record, std::uint64_t size, std::uint64_t pos,
             std::chrono::steady_clock::duration chunk_wait_limit, bool in_place,
             async::Signal give_up)
        : held_(held),
          storage_(*held.storage),
          requests_(requests),
          answers_(answers),
          id_(id),
          record_(std::move(record)),
          size_(size),
          transferred_(pos),
          chunk_wait_limit_(chunk_wait_limit),
          in_place_(in_place),
          give_up_(std::move(give_up)) {}

    // However the receive ends, the record shows what the partial file holds, not the last
    // once-a-second report (a pause refuses the reports after it).
    ~Receiver() { storage_.settle_incoming_transferred_if_same(id_, record_, transferred_); }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;

    asio::awaitable<void> run() {
        auto log = net::logger(api_log_target);
        {
            net::ElapsedGuard loop_guard("file receive loop");
            for (;;) {
                FileRequest item = co_await next_request();
                if (item.error && gave_up_) {
                    // Refused for now, as an offer that finds no place is: the sender tries
                    // again by itself.
                    log->info("gave up its place to another address's offer");
                    co_await answers_.send(error_answer(too_many_open_receives_text));
                    co_return;
                }
                if (item.error) {
                    log->error("failed to receive next chunk, {}", status_text(*item.error));
                    // That answer is the stream's last: the finish would only add "expected hash".
                    co_await answers_.send(error_answer("failed to receive next chunk"));
                    co_return;
                }
                if (!item.message) break;
                ::api::SendFileReq& message = *item.message;
                switch (message.data_case()) {
                    case ::api::SendFileReq::kHash:
                        if (message.hash().size() != 8) {
                            co_await answers_.send(error_answer("expected hash"));
                            co_return;
                        }
                        hash_ = XXH_readLE64_bytes(message.hash());
                        break;
                    case ::api::SendFileReq::kChunk:
                        if (!co_await write_chunk(message.chunk())) co_return;
                        break;
                    case ::api::SendFileReq::kResetPos:
                        if (!co_await reset_to(message.reset_pos())) co_return;
                        break;
                    default:
                        log->trace("unexpected data");
                        co_return;
                }
            }
        }
        co_await finish();
    }

private:
    // The next request; a stream that stalls for the limit counts as broken, so that a silent
    // peer does not hold the record in Progress. Once every announced byte is here the sender
    // may still be hashing the whole file (a resumed send streams only the tail, and a large
    // file takes minutes to read): that wait has no limit, and a peer that vanishes meanwhile
    // is noticed by the connection's keep-alive pings. An empty file takes no time to hash, so
    // its wait has the limit: a sender that offers one and goes silent holds no place.
    // A receive told to give up its place ends the same way, whatever it waits for.
    asio::awaitable<FileRequest> next_request() {
        auto next = co_await async::select(limited_request(), give_up_.wait());
        if (next.index() == 0) co_return std::move(std::get<0>(next));
        gave_up_ = true;
        co_return FileRequest{std::nullopt, grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                                                         "another offer took the place")};
    }

    asio::awaitable<FileRequest> limited_request() {
        if (transferred_ >= size_ && size_ > 0) co_return co_await requests_.next();
        auto next = co_await requests_.next_within(chunk_wait_limit_);
        if (next) co_return std::move(*next);
        co_return FileRequest{
            std::nullopt, grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "no request in time")};
    }

    static std::uint64_t XXH_readLE64_bytes(const std::string& bytes) {
        std::uint64_t value = 0;
        for (int i = 7; i >= 0; --i) {
            value = (value << 8) | static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)]);
        }
        return value;
    }

    // A sender that would write into the file that has the name sends another file.
    asio::awaitable<bool> refuse_in_place() {
        co_await answers_.send(error_answer("already exists"));
        co_return false;
    }

    asio::awaitable<bool> write_chunk(const std::string& chunk) {
        if (in_place_) co_return co_await refuse_in_place();
        // Bytes past the announced size are never written: the file would not be the one
        // offered, and a peer could fill the disk under a small offer.
        if (chunk.size() > size_ - std::min(transferred_, size_)) {
            co_await answers_.send(error_answer(more_than_announced_text));
            co_return false;
        }
        if (!chunk.empty()) held_.byte_came = true;
        AsyncFile& file = partial().file();
        std::size_t done = 0;
        while (done < chunk.size()) {
            auto n = co_await file.write(std::as_bytes(std::span(chunk)).subspan(done));
            if (!n || *n == 0) {
                co_await answers_.send(error_answer("failed to write"));
                co_return false;
            }
            done += *n;
        }
        transferred_ += chunk.size();
        if (Clock::now() - last_report_ > receive_report_interval) {
            if (!storage_.set_incoming_transferred_if_same(id_, record_, transferred_)) {
                co_await answers_.send(canceled_answer());
                co_return false;
            }
            last_report_ = Clock::now();
        }
        co_return true;
    }

    // The sender starts over at `pos`: what lies beyond it is cut off, or the hash of the
    // partial file could never match again.
    asio::awaitable<bool> reset_to(std::uint64_t pos) {
        if (in_place_) co_return co_await refuse_in_place();
        // Beyond the announced size it would only make a long, sparse partial file.
        if (pos > size_) {
            co_await answers_.send(error_answer("reset position beyond the announced size"));
            co_return false;
        }
        if (pos == 0) {
            auto anew = co_await begin_anew();
            if (!anew) {
                co_await answers_.send(error_answer(open_failure_text(anew.error())));
                co_return false;
            }
        } else {
            AsyncFile& file = partial().file();
            if (pos > static_cast<std::uint64_t>(INT64_MAX) || !co_await file.set_len(pos) ||
                !co_await file.seek(AsyncFile::Whence::Start, static_cast<std::int64_t>(pos))) {
                co_await answers_.send(error_answer("failed to write"));
                co_return false;
            }
        }
        transferred_ = pos;
        if (!storage_.set_incoming_transferred_if_same(id_, record_, pos)) {
            co_await answers_.send(canceled_answer());
            co_return false;
        }
        last_report_ = Clock::now();
        co_return true;
    }

    // Nothing of the partial file is kept: it goes from the folder where it was begun, and the
    // receive begins it anew where the downloads folder is now. One that cannot go is cut to
    // nothing where it is.
    asio::awaitable<Result<void>> begin_anew() {
        co_await partial().file().settle();
        held_.file.reset();
        (void)co_await remove_partial_file_in_its_folder(storage_, id_, record_);
        co_return co_await open_partial(held_, PartialStart::Anew);
    }

    asio::awaitable<void> finish() {
        (void)storage_.set_incoming_transferred_if_same(id_, record_, transferred_);
        if (!hash_) {
            co_await answers_.send(error_answer("expected hash"));
            co_return;
        }
        // Only the file that was offered is committed; a shorter one stays partial, to resume.
        if (transferred_ != size_) {
            co_await answers_.send(error_answer("fewer bytes than announced"));
            co_return;
        }
        std::optional<std::uint64_t> actual;
        {
            net::ElapsedGuard hash_guard("file_hash");
            auto hashed = co_await file_hash(partial().file());
            if (hashed) actual = *hashed;
        }
        if (in_place_) {
            if (!actual || *actual != *hash_) {
                co_await answers_.send(error_answer("already exists"));
                co_return;
            }
            const bool to_commit = co_await still_to_commit();
            if (!to_commit) co_return;
            (void)storage_.complete_incoming_if_same(id_, record_);
            ::api::SendFileRep committed;
            committed.mutable_committed();
            co_await answers_.send(std::move(committed));
            co_return;
        }
        if (!actual || *actual != *hash_) {
            // A partial file with bad bytes would only be resumed into the same mismatch.
            (void)co_await remove_partial_file_in_its_folder(storage_, id_, record_);
            transferred_ = 0;
            co_await answers_.send(error_answer("hash mismatch"));
            co_return;
        }
        auto written = co_await partial().file().identity();
        Result<void> renamed = written ? Result<void>{} : Result<void>(written.error());
        if (written) {
            const bool to_commit = co_await still_to_commit();
            if (!to_commit) co_return;
            held_.commit = start_commit(held_.storage, id_, record_, partial().uri(), *written);
            auto done = co_await held_.commit->join();
            renamed = done ? std::move(*done) : Result<void>(error_from_io(done.error()));
        }
        if (!renamed) {
            const std::string text = error_display(renamed.error());
            net::logger(api_log_target)->trace("commit failed, {}", text);
            co_await answers_.send(error_answer("commit failed, " + text));
            co_return;
        }
        ::api::SendFileRep committed;
        committed.mutable_committed();
        co_await answers_.send(std::move(committed));
    }

    // The sender may hash a large file for minutes once every byte is here: a record the user
    // paused or removed meanwhile is not committed, and Canceled keeps the sender's record
    // resumable. A pause goes on later from the whole partial file.
    asio::awaitable<bool> still_to_commit() {
        if (storage_.incoming_in_progress_if_same(id_, record_)) co_return true;
        co_await answers_.send(canceled_answer());
        co_return false;
    }

    // The file the attempt works on, as the hold has it now.
    OsFile& partial() { return *held_.file; }

    PartialHold& held_;
    Storage& storage_;
    FileRequests& requests_;
    FileAnswers& answers_;
    RecordId id_;
    IncomingFile record_;  // as the attempt found it: its commit completes only this record
    std::uint64_t size_;   // as the sender announced it
    std::uint64_t transferred_;
    Clock::time_point last_report_ = Clock::now();
    std::chrono::steady_clock::duration chunk_wait_limit_;
    // The file already has its own name (see open_taken_name): it is compared, never written.
    bool in_place_;
    async::Signal give_up_;
    bool gave_up_ = false;  // the place went to another address's offer
    std::optional<std::uint64_t> hash_;
};

// The length of the file an attempt works on, and the piece before its end.
struct Measured {
    std::uint64_t pos = 0;
    std::string piece;
};

asio::awaitable<Result<Measured>> measure(AsyncFile& f, std::uint64_t piece_size) {
    Measured measured;
    auto end = co_await f.seek(AsyncFile::Whence::End, 0);
    if (!end) co_return std::move(end).error();
    measured.pos = *end;
    const std::uint64_t n = std::min(measured.pos, piece_size);
    auto at =
        co_await f.seek(AsyncFile::Whence::Start, static_cast<std::int64_t>(measured.pos - n));
    if (!at) co_return std::move(at).error();
    measured.piece.resize(n);
    std::size_t got = 0;
    while (got < n) {
        auto r = co_await f.read(std::as_writable_bytes(std::span(measured.piece)).subspan(got));
        if (!r) co_return std::move(r).error();
        if (*r == 0) co_return TaError::other("failed to fill whole buffer");
        got += *r;
    }
    co_return measured;
}

// Takes up the file an attempt works on into `held`: the one that already has the name (only
// compared), else the partial file; then measures it.
asio::awaitable<Result<Measured>> take_up_file(PartialHold& held, const std::string& name,
                                               std::unique_ptr<OsFile> in_place,
                                               std::uint64_t piece_size, PartialStart start) {
    held.in_place = in_place != nullptr;
    held.open_began = true;
    if (in_place) {
        held.file = std::move(in_place);
    } else {
        if (auto plain = check_plain_file_name(name); !plain) co_return std::move(plain).error();
        auto opened = co_await open_partial(held, start);
        if (!opened) co_return std::move(opened).error();
    }
    co_return co_await measure(held.file->file(), piece_size);
}

}  // namespace

asio::awaitable<std::optional<FileRequest>> FileRequests::next_within(
    std::chrono::steady_clock::duration limit) {
    auto next = co_await async::with_timeout(limit, this->next());
    if (!next) co_return std::nullopt;
    co_return std::move(*next);
}

asio::awaitable<Result<std::uint64_t>> file_hash(AsyncFile& file) {
    auto start = co_await file.seek(AsyncFile::Whence::Start, 0);
    if (!start) co_return std::move(start).error();
    // Owned: a hash whose caller stops waiting (a paused or ended send) frees its state too.
    StreamHash hash;
    std::vector<std::byte> buffer(hash_read_len);
    for (;;) {
        auto n = co_await file.read(buffer);
        if (!n) co_return std::move(n).error();
        if (*n == 0) break;
        hash.update(std::span<const std::byte>(buffer.data(), *n));
    }
    co_return hash.digest();
}

namespace {

asio::awaitable<void> receive_steps(std::shared_ptr<Storage> storage, asio::ip::address caller,
                                    FileRequests& requests, FileAnswers& answers,
                                    std::uint64_t piece_size,
                                    std::chrono::steady_clock::duration chunk_wait_limit,
                                    OpenReceives* open, PartialHold& held) {
    auto log = net::logger(api_log_target);
    // A stream that never sends its first message holds nothing but the call: it ends as one
    // whose chunks stop.
    auto came = co_await requests.next_within(chunk_wait_limit);
    FileRequest first = came ? std::move(*came) : FileRequest{};
    if (!first.message || !first.message->has_meta()) {
        co_await answers.send(error_answer("expected meta"));
        co_return;
    }
    // Looked up once: a Bye or the proving of peers may remove the peer at any moment.
    const std::optional<Peer> peer = storage->peer_by_ip(caller);
    if (!peer) {
        co_await answers.send(error_answer("not authenticated"));
        co_return;
    }
    log->trace("received file meta");
    const ::api::FileMeta& meta = first.message->meta();
    // Nothing is stored under a name that is not one plain file name we can write.
    if (auto received = check_received_file_name(meta.name()); !received) {
        co_await answers.send(error_answer(received.error().text()));
        co_return;
    }
    auto os = storage->os_services();
    auto into_home = co_await check_dot_name_in_home(*os, meta.name());
    if (!into_home) {
        co_await answers.send(error_answer(into_home.error().text()));
        co_return;
    }
    if (open) {
        auto place = open->admit(caller);
        if (!place) {
            log->error("too many open receives, {} refused", meta.name());
            co_await answers.send(error_answer(too_many_open_receives_text));
            co_return;
        }
        held.place.emplace(std::move(*place));
    }
    IncomingFile record;
    record.name = meta.name();
    record.peer = peer->id;
    record.size = meta.size();
    const SyncRecord offered = sync_record_now(SyncAction::Pause);
    record.sync_record = offered;
    record.ts = UtcTime::now();
    const IncomingEntry entry = storage->get_or_insert_incoming(std::move(record));
    const RecordId id = entry.first;

    // The partial file's name comes from the file name alone: while another receive (of
    // another peer, or over api2) writes it, this one must not read, write or remove it, nor
    // ever what another device's transfer left in it.
    auto claim = claim_partial_file(*storage, id, entry.second);
    if (!claim) {
        co_await answers.send(error_answer(claim.error().text()));
        co_return;
    }
    held.claim.emplace(std::move(claim->claim));
    held.id = id;
    held.began = entry.second;
    held.name = meta.name();
    const PartialStart start = claim->start;
    auto taken = co_await open_taken_name(*storage, id, entry.second, meta.size());
    if (!taken) {
        held.name_refused = true;
        co_await answers.send(error_answer(taken.error().text()));
        co_return;
    }
    // The act this receive is taken for: the record's last as the offer found it.
    SyncRecord begun_for = entry.second.sync_record;
    // A finished record (its file moved away) becomes a receive again only now, under the
    // claim: its new bytes are its own, counted, and resumed from.
    if (!*taken && receive_finished(entry.second)) {
        (void)storage->take_up_incoming_anew_if_same(id, entry.second, offered);
        storage->set_incoming_size_if_same(id, entry.second, meta.size());
        begun_for = offered;
    }
    auto opened = co_await take_up_file(held, meta.name(), std::move(*taken), piece_size, start);
    if (!opened) {
        log->trace("file lock error, {}", error_debug(opened.error()));
        // The name refused for the folder the file would open in is told as at the start.
        co_await answers.send(error_answer(open_failure_text(opened.error())));
        co_return;
    }
    // The attempt writes only to the record it began with: one that the user removed meanwhile
    // may have left its id to another transfer. The peer's offer carries no action: a Pause of
    // the user since the offer came wins, also on a record that was paused already.
    const IncomingFile& began = entry.second;
    if (!storage->claim_incoming_unless_paused_since(id, began, begun_for)) {
        held.paused = true;
        co_await answers.send(error_answer(receive_running_text));
        co_return;
    }
    // From here on the record goes back to Paused on every way out, cancellation included.
    struct PauseOnExit {
        Storage& storage;
        RecordId id;
        const IncomingFile& began;
        bool& paused;
        ~PauseOnExit() {
            auto was = storage.set_incoming_state_if_same(id, began, TransferState::Paused);
            if (was == TransferState::Stopping) paused = true;
        }
    } pause_on_exit{*storage, id, began, held.paused};
    (void)storage->set_incoming_state_if_same(id, began, TransferState::Progress);
    (void)storage->set_incoming_transferred_if_same(id, began, opened->pos);
    ::api::SendFileRep pos;
    pos.mutable_pos()->set_pos(opened->pos);
    pos.mutable_pos()->set_piece(opened->piece);
    if (!co_await answers.send(std::move(pos))) co_return;

    Receiver receiver(held, requests, answers, id, entry.second, meta.size(), opened->pos,
                      chunk_wait_limit, held.in_place,
                      held.place ? held.place->give_up() : async::Signal());
    co_await receiver.run();
}

}  // namespace

asio::awaitable<void> receive_file_impl(std::shared_ptr<Storage> storage, asio::ip::address caller,
                                        FileRequests& requests, FileAnswers& answers,
                                        std::uint64_t piece_size,
                                        std::chrono::steady_clock::duration chunk_wait_limit,
                                        std::shared_ptr<OpenReceives> open) {
    net::logger(api_log_target)->trace("receive_file_impl");
    struct ExitLine {
        ~ExitLine() { net::logger(api_log_target)->trace("receive_file_impl exit"); }
    } exit_line;
    ApiTransferGuard counted = storage->begin_api_transfer();
    LetGoOnExit partial(storage);
    co_await receive_steps(storage, caller, requests, answers, piece_size, chunk_wait_limit,
                           open.get(), partial.hold());
    co_await partial.now();
}

}  // namespace tavirin::service::api
