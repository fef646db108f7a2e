#include "service/api/send_file_to_peer.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "async/select.hpp"
#include "core/file_identity.hpp"
#include "core/for_now.hpp"
#include "core/hash_from_start.hpp"
#include "core/record_identity.hpp"
#include "core/stream_hash.hpp"
#include "core/vocabulary_conv.hpp"
#include "net/elapsed_guard.hpp"
#include "net/log.hpp"
#include "service/api/api_client.hpp"
#include "service/api/log_targets.hpp"
#include "service/api/send_file_call.hpp"

namespace tavirin::service::api {

namespace {

using Clock = std::chrono::steady_clock;

std::string hash_bytes(std::uint64_t hash) {
    std::string bytes(8, '\0');
    for (std::size_t i = 0; i < 8; ++i) bytes[i] = static_cast<char>((hash >> (8 * i)) & 0xff);
    return bytes;
}

// Reads exactly buffer.size() bytes.
asio::awaitable<Result<void>> read_exact(AsyncFile& file, std::span<std::byte> buffer) {
    std::size_t got = 0;
    while (got < buffer.size()) {
        auto n = co_await file.read(buffer.subspan(got));
        if (!n) co_return std::move(n).error();
        if (*n == 0) co_return TaError::other("failed to fill whole buffer");
        got += *n;
    }
    co_return Result<void>{};
}

class Sender {
public:
    Sender(std::shared_ptr<Storage> storage, std::uint64_t chunk_size,
           std::chrono::milliseconds keep_alive, Uri uri, Peer peer, SendFileCall& call)
        : storage_(std::move(storage)),
          chunk_size_(chunk_size),
          keep_alive_(keep_alive),
          uri_(std::move(uri)),
          peer_(std::move(peer)),
          call_(call),
          log_(net::logger(cli_log_target)) {}

    asio::awaitable<Result<void>> run() {
        log_->trace("send_file_impl1");
        ApiTransferGuard counted = storage_->begin_api_transfer();
        struct ExitLine {
            ~ExitLine() { net::logger(cli_log_target)->trace("send_file_impl1 exit"); }
        } exit_line;

        bool listed = false;
        for (const Peer& p : storage_->peers_with_id(peer_.id)) listed = listed || p.ip == peer_.ip;
        if (!listed) co_return TaError::user_friendly("not connected");

        auto os = storage_->os_services();
        const std::string name = co_await os->file_name(uri_);
        if (auto plain = check_plain_file_name(name); !plain) co_return std::move(plain).error();
        // The caller made the record or resumes it; the entry of the peer and name as it stands
        // once this send has its turn is the record it writes to, and only while it is that
        // record. One the user removed meanwhile is not made again: nothing is sent.
        OutgoingList began = storage_->outgoing_by_peer_and_name(peer_.id, name);
        if (began.empty()) {
            log_->trace("the record is gone");
            co_return Result<void>{};
        }
        id_ = began.front().first;
        record_ = std::move(began.front().second);
        // Every caller begins a send for the Resume it merged (a drop, a resume, a peer's
        // request): the claim holds only while that is still the last action, in one step.
        if (!storage_->claim_outgoing_if_same(id_, record_, SyncAction::Resume)) {
            // The user paused it since (while it waited for its turn, or after another send of
            // the record ended): nothing is sent, and the pause stands without an error.
            if (overtaken()) {
                log_->trace("paused before it began");
                co_return Result<void>{};
            }
            co_return TaError::other("failed to start");
        }
        // The last count goes in first: a pause refused the reports that came after it.
        struct PauseOnExit {
            Storage& storage;
            RecordId id;
            const OutgoingFile& record;
            const std::uint64_t& transferred;
            ~PauseOnExit() {
                storage.settle_outgoing_transferred_if_same(id, record, transferred);
                (void)storage.set_outgoing_state_if_same(id, record, TransferState::Paused);
            }
        } pause_on_exit{*storage_, id_, record_, transferred_};

        // The user removed the record (its id may be another record's by now): the send stops
        // at once, whatever it waits for, and the call ends unfinished, as a stopped send's does.
        auto outcome = co_await async::select(transfer(), record_gone());
        if (outcome.index() == 1) {
            log_->trace("the record is gone");
            co_return Result<void>{};
        }
        // The reason stays on the record, as a send over api2 leaves it, until a resume.
        Result<void>& sent = std::get<0>(outcome);
        if (!sent) (void)storage_->set_outgoing_error_if_same(id_, record_, sent.error());
        co_return std::move(sent);
    }

private:
    // The record is still this send's, and its last action is no longer the Resume it was begun
    // for.
    bool overtaken() const {
        const OutgoingList now = storage_->outgoing_by_id(id_);
        return !now.empty() && same_record(now.front().second, record_) &&
               now.front().second.sync_record.action != SyncAction::Resume;
    }

    asio::awaitable<void> record_gone() {
        auto records = storage_->subscribe_outgoing();
        auto gone = [this](const OutgoingList& list) {
            for (const auto& [id, record] : list)
                if (id == id_) return !same_record(record, record_);
            return true;
        };
        (void)co_await records.wait_for(gone);
    }

    asio::awaitable<Result<void>> transfer() {
        auto os = storage_->os_services();
        auto opened = co_await os->open_for_read(uri_);
        if (!opened) co_return std::move(opened).error();
        file_ = std::move(*opened);
        // Which file goes out: another one saved under its path meanwhile is not this send's.
        if (auto identity = co_await file_->file().identity(); identity) {
            storage_->set_outgoing_sending_if_same(id_, record_, *identity);
        }
        // The file as the attempt found it: what goes out, and its hash, must be this version.
        auto began = co_await file_->file().version();
        if (!began) co_return std::move(began).error();
        began_ = *began;
        size_ = began_.size;
        storage_->set_outgoing_size_if_same(id_, record_, size_);

        ::api::SendFileReq meta;
        meta.mutable_meta()->set_name(file_->name());
        meta.mutable_meta()->set_size(size_);
        if (!co_await call_.send(std::move(meta))) {
            log_->trace("meta send error, {}", "the call has ended");
            co_return TaError::other("meta send error");
        }
        SendFileCall::Answer first = co_await call_.next();
        if (first.status) co_return error_from_status(*first.status);
        if (first.message && first.message->has_error()) {
            co_return TaError::other(first.message->error());
        }
        if (!first.message || !first.message->has_pos()) {
            co_return TaError::other("transport error during meta negotiation");
        }
        auto start = co_await start_position(first.message->pos());
        if (!start) co_return std::move(start).error();
        last_report_ = Clock::now();
        transferred_ = *start;
        (void)storage_->set_outgoing_state_if_same(id_, record_, TransferState::Progress);
        (void)storage_->set_outgoing_transferred_if_same(id_, record_, transferred_);

        // The bytes the receiver has are hashed first, through the same handle; the chunks
        // after them are hashed as they are read, so the hash is ready with the last chunk.
        hash_ = std::make_shared<StreamHash>();
        if (*start > 0) {
            auto hashed = co_await hash_below(*start);
            if (!hashed) co_return std::move(hashed).error();
            if (!*hashed) {
                // The receiver ended the call: its answer says why.
                if (call_.requests_gone()) co_return co_await last_answer();
                if (!sending()) co_return Result<void>{};  // the user paused or removed it
                // The file ended before the start: it is no longer the file announced.
                hash_.reset();
                read_to_end_ = true;
                co_return co_await end_phase();
            }
        }
        if (!co_await file_->file().seek(AsyncFile::Whence::Start,
                                         static_cast<std::int64_t>(*start))) {
            co_return TaError::other("local file seek fail");
        }

        log_->trace("streaming file with {} byte chunks", chunk_size_);
        auto streamed = co_await stream();
        if (!streamed) co_return std::move(streamed).error();
        if (!*streamed) co_return Result<void>{};  // the user paused or removed it
        (void)storage_->set_outgoing_transferred_if_same(id_, record_, transferred_);
        co_return co_await end_phase();
    }

    // Where streaming starts: pos when the receiver's last bytes are ours, else 0 (the
    // receiver is told to start over). Its bytes are ours only while the file is still the
    // version they were sent from, when this record knows it: a change before its last piece
    // would otherwise fail the hash only once the whole rest had crossed. A send that starts
    // at 0 notes the version it sends.
    asio::awaitable<Result<std::uint64_t>> start_position(const ::api::FilePosExt& pos) {
        const std::string& piece = pos.piece();
        bool matches = piece.size() <= pos.pos() && pos.pos() <= size_;
        if (matches && pos.pos() > 0 && record_.sent_version && *record_.sent_version != began_) {
            log_->trace("the file changed since the receiver's bytes were sent");
            matches = false;
        }
        if (matches && !piece.empty()) {
            const std::uint64_t begin = pos.pos() - piece.size();
            if (!co_await file_->file().seek(AsyncFile::Whence::Start,
                                             static_cast<std::int64_t>(begin))) {
                co_return TaError::other("local file seek fail");
            }
            std::string ours(piece.size(), '\0');
            auto read = co_await read_exact(file_->file(), std::as_writable_bytes(std::span(ours)));
            if (!read) co_return std::move(read).error();
            matches = ours == piece;
        }
        // A position beyond the end of our file is no place to continue either: whatever the
        // receiver holds there, it is not this file.
        if (matches && pos.pos() > 0) co_return pos.pos();
        if (!matches) {
            ::api::SendFileReq reset;
            reset.set_reset_pos(0);
            if (!co_await call_.send(std::move(reset)))
                co_return TaError::other("remote seek failed");
            log_->trace("last piece does not match with current file piece, reset remote pos");
        }
        storage_->set_outgoing_sent_version_if_same(id_, record_, began_);
        co_return std::uint64_t{0};
    }

    // The record is still this send's, in Progress.
    bool sending() const { return storage_->outgoing_in_progress_if_same(id_, record_); }

    // Feeds the hash the file's first `start` bytes; false when it stopped before them: the
    // call ended, the user paused or removed the send, or the file is shorter now. Until the
    // receiver has all bytes it waits a limited time for each message, so a long hash sends it
    // an empty chunk now and then, which writes nothing.
    asio::awaitable<Result<bool>> hash_below(std::uint64_t start) {
        net::ElapsedGuard elapsed("file_hash");
        std::function<bool()> go_on = [this] { return !call_.requests_gone() && sending(); };
        auto hashing = hash_from_start(file_->file(), hash_, start, std::move(go_on));
        Result<std::uint64_t> fed = std::uint64_t{0};
        if (start < size_) {
            auto outcome = co_await async::select(std::move(hashing), keep_alive());
            if (outcome.index() == 1) co_return false;
            fed = std::move(std::get<0>(outcome));
        } else {
            // It has every byte and waits for the hash without a limit.
            fed = co_await std::move(hashing);
        }
        if (!fed) co_return std::move(fed).error();
        co_return *fed == start;
    }

    // An empty chunk each keep_alive_ until the call ends.
    asio::awaitable<void> keep_alive() {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (;;) {
            timer.expires_after(keep_alive_);
            co_await timer.async_wait(asio::use_awaitable);
            ::api::SendFileReq empty;
            empty.set_chunk(std::string());
            const bool queued = co_await call_.send(std::move(empty));
            if (!queued) co_return;
        }
    }

    // False when the user stopped the transfer meanwhile.
    asio::awaitable<Result<bool>> stream() {
        for (;;) {
            std::string buffer(chunk_size_, '\0');
            auto n = co_await file_->file().read(std::as_writable_bytes(std::span(buffer)));
            if (!n) {
                log_->error("file read error, {}", n.error().text());
                co_return TaError::other("file read error");
            }
            if (*n == 0) {
                read_to_end_ = true;
                co_return true;
            }
            // The receiver takes nothing past the size it was told: a file that grew since
            // then fails here, before a byte past that size goes out.
            if (*n > size_ - transferred_) co_return TaError::other("more bytes than announced");
            buffer.resize(*n);
            hash_->update(std::as_bytes(std::span(buffer)));
            ::api::SendFileReq chunk;
            chunk.set_chunk(std::move(buffer));
            if (!co_await call_.send(std::move(chunk))) co_return true;
            transferred_ += *n;
            if (Clock::now() - last_report_ > send_report_interval) {
                if (!storage_->set_outgoing_transferred_if_same(id_, record_, transferred_)) {
                    log_->trace("[3] canceled");
                    co_return false;
                }
                last_report_ = Clock::now();
            }
        }
    }

    asio::awaitable<void> tick() {
        asio::steady_timer timer(co_await asio::this_coro::executor, send_report_interval);
        co_await timer.async_wait(asio::use_awaitable);
    }

    asio::awaitable<void> progress_writer() {
        while (storage_->set_outgoing_transferred_if_same(id_, record_, transferred_))
            co_await tick();
    }

    asio::awaitable<void> stop_poller() {
        while (!call_.requests_gone()) co_await tick();
    }

    // The hash of the bytes that went out, from the one handle they were read from; an error
    // when they are not one whole version of the file: it changed since the attempt began, or
    // it ended before its size.
    asio::awaitable<Result<std::uint64_t>> hash_of_sent() {
        std::optional<std::uint64_t> hash;
        if (hash_ && transferred_ == size_) hash = hash_->digest();
        auto now = co_await file_->file().version();
        if (!now) co_return std::move(now).error();
        if (*now != began_) {
            changed_ = true;
            co_return TaError::user_friendly(std::string(source_changed_text));
        }
        if (!hash) co_return TaError::other("fewer bytes than announced");
        co_return *hash;
    }

    asio::awaitable<Result<void>> end_phase() {
        // The call ended before the loop read the file to its end: the receiver's answer says
        // why, and no hash would reach it.
        if (!read_to_end_) co_return co_await last_answer();
        auto first = co_await async::select(hash_of_sent(), progress_writer(), stop_poller());
        // The user paused or removed it after the last chunk was read: it ends as a send stopped
        // in its middle does, the call cancelled as it goes and no hash sent. Closing the stream
        // instead would have the receiver answer that the hash is missing. Also when the hash was
        // ready first: a pause that came before the hash went out wins.
        const bool hash_ready = first.index() == 0 && std::get<0>(first).ok();
        if (first.index() == 1 || (hash_ready && !sending())) {
            log_->trace("[4] canceled");
            co_return Result<void>{};
        }
        std::optional<TaError> failed;
        if (first.index() == 0) {
            auto& hashed = std::get<0>(first);
            if (hashed) {
                ::api::SendFileReq message;
                message.set_hash(hash_bytes(*hashed));
                if (!co_await call_.send(std::move(message))) {
                    log_->trace("hash send error, {}", "the call has ended");
                }
            } else {
                failed = hashed.error();
                // What the receiver holds is no version of the file: it starts over.
                if (changed_) {
                    ::api::SendFileReq reset;
                    reset.set_reset_pos(0);
                    (void)co_await call_.send(std::move(reset));
                }
            }
        } else {
            log_->trace("[5] canceled");
        }
        if (failed) {
            co_await call_.close_requests();
            (void)co_await call_.next();
            co_return std::move(*failed);
        }
        // Over a slow link the last chunks and the hash may still be on their way long after
        // they were queued: a pause meanwhile wins as well, and the call is cancelled as it goes.
        // A receiver that has them all by then commits, and a resume finds the file there.
        auto answered = co_await async::select(last_answer(), stopped());
        if (answered.index() == 1) {
            log_->trace("[4] canceled");
            co_return Result<void>{};
        }
        co_return std::move(std::get<0>(answered));
    }

    // Until the record is no longer this send's in Progress: the user paused or removed it.
    asio::awaitable<void> stopped() {
        auto records = storage_->subscribe_outgoing();
        auto not_sending = [this](const OutgoingList& list) {
            for (const auto& [id, record] : list)
                if (id == id_)
                    return !same_record(record, record_) ||
                           record.status != TransferState::Progress;
            return true;
        };
        (void)co_await records.wait_for(not_sending);
    }

    asio::awaitable<Result<void>> last_answer() {
        co_await call_.close_requests();
        SendFileCall::Answer last = co_await call_.next();
        if (last.status) co_return error_from_status(*last.status);
        if (last.message && last.message->has_committed()) {
            // The receiver holds no partial file of it any more.
            storage_->set_outgoing_sent_version_if_same(id_, record_, std::nullopt);
            (void)storage_->complete_outgoing_if_same(id_, record_);
            co_return Result<void>{};
        }
        if (last.message && last.message->has_canceled()) {
            log_->trace("file send canceled");
            co_return Result<void>{};
        }
        if (last.message && last.message->has_error()) {
            co_return TaError::other(last.message->error());
        }
        co_return TaError::other("protocol error");
    }

    std::shared_ptr<Storage> storage_;
    std::uint64_t chunk_size_;
    std::chrono::milliseconds keep_alive_;
    Uri uri_;
    Peer peer_;
    SendFileCall& call_;
    std::shared_ptr<spdlog::logger> log_;
    RecordId id_ = 0;
    OutgoingFile record_;  // as it stood when this send took it
    std::unique_ptr<OsFile> file_;
    FileVersion began_;
    // Of the bytes below the start and of those sent; none once the file ended before the start.
    std::shared_ptr<StreamHash> hash_;
    bool changed_ = false;
    bool read_to_end_ = false;  // the sending loop met the end of the file
    std::uint64_t size_ = 0;
    std::uint64_t transferred_ = 0;
    Clock::time_point last_report_;
};

// Until this send's own record is Stopping: a pause came. Only the record its caller holds as
// the send begins counts, found again under its id: a record that took the peer and name
// meanwhile (this one removed, the file sent again) is another send's, and its pause is not this
// send's.
asio::awaitable<void> paused_while_waiting(Storage::Subscriber<OutgoingList> records,
                                           std::optional<OutgoingEntry> own) {
    auto stopping = [&](const OutgoingList& list) {
        if (!own) return false;
        for (const auto& [id, record] : list) {
            if (id == own->first)
                return same_record(record, own->second) && record.status == TransferState::Stopping;
        }
        return false;
    };
    (void)co_await records.wait_for(stopping);
}

// Until `wait` has passed (true), or until the record under `id` is no longer held waiting to go
// again (false): the user paused or removed it, or another send took it up.
asio::awaitable<bool> wait_to_try_again(Storage& storage, RecordId id, Clock::duration wait) {
    auto records = storage.subscribe_outgoing();
    auto not_waiting = [&](const OutgoingList& list) {
        for (const auto& [at, record] : list)
            if (at == id)
                return record.status != TransferState::Indeterminate ||
                       record.sync_record.action != SyncAction::Resume;
        return true;
    };
    auto sleeping = async::sleep(wait);
    auto waiting = records.wait_for(not_waiting);
    auto outcome = co_await async::select(std::move(sleeping), std::move(waiting));
    co_return outcome.index() == 0;
}

// Puts Paused back when it goes over the record it held waiting (Indeterminate), and over the
// Stopping of a pause that ended the wait: a transfer that a send has taken up meanwhile runs on.
struct HeldWhileWaiting {
    Storage& storage;
    std::optional<RecordId> id;
    ~HeldWhileWaiting() {
        if (id) (void)storage.restore_outgoing_state(*id, TransferState::Paused);
    }
};

asio::awaitable<Result<void>> send_once(std::shared_ptr<Storage> storage, std::uint64_t chunk_size,
                                        Uri uri, Peer peer, std::uint16_t port,
                                        std::chrono::milliseconds connect_limit,
                                        std::chrono::milliseconds keep_alive) {
    auto log = net::logger(cli_log_target);
    // A pause while the send waits for its place ends the wait: the caller's hold then puts the
    // record back to Paused, where a resume finds it as any paused record.
    const std::string name = co_await storage->os_services()->file_name(uri);
    OutgoingList began = storage->outgoing_by_peer_and_name(peer.id, name);
    std::optional<OutgoingEntry> own;
    if (!began.empty()) own = std::move(began.front());
    auto place = storage->peer_sends().take(peer.id);
    auto paused = paused_while_waiting(storage->subscribe_outgoing(), std::move(own));
    auto waited = co_await async::select(std::move(place), std::move(paused));
    if (waited.index() == 1) {
        log->trace("paused before it began");
        co_return Result<void>{};
    }
    auto turn = std::move(std::get<0>(waited));
    log->trace("sending file to {}", peer.ip.to_string());
    auto client = co_await ApiClient::connect(peer.ip, port, connect_limit);
    if (!client) {
        log->error("failed to connect to the peer, {}", client.error().text());
        co_return TaError::other(client.error().text());
    }
    log->trace("connected to peer");
    auto call = co_await client->send_file();
    if (!call.ok()) co_return error_from_status(call.status());
    Sender sender(std::move(storage), chunk_size, keep_alive, std::move(uri), std::move(peer),
                  *call.value());
    auto sent = co_await sender.run();
    if (!sent) log->error("sending failed, {}", error_display(sent.error()));
    co_return sent;
}

}  // namespace

asio::awaitable<Result<void>> send_file_to_peer(std::shared_ptr<Storage> storage,
                                                std::uint64_t chunk_size, Uri uri, Peer peer,
                                                std::uint16_t port,
                                                std::chrono::milliseconds connect_limit,
                                                std::chrono::milliseconds keep_alive) {
    // A refusal for want of a place holds only until one of the receiver's receives ends: the
    // send goes again by itself, each time waiting twice as long as the last, as the api2
    // resumers do, for as long as its record waits for it. While it waits, the record is held
    // as a resume holds it (Indeterminate): the chat shows it waiting for its turn, and a drop of
    // the file finds it on its way. The hold ends with the call, however the call ends: nothing
    // else takes such a record up, and the user sees it paused with its refusal, to resume.
    Clock::duration wait = refused_retry_first;
    std::optional<std::string> name;
    HeldWhileWaiting held{*storage, std::nullopt};
    for (;;) {
        auto sent =
            co_await send_once(storage, chunk_size, uri, peer, port, connect_limit, keep_alive);
        if (sent || !for_now::refused_for_want_of_a_place(sent.error())) co_return sent;
        if (!name) name = co_await storage->os_services()->file_name(uri);
        const OutgoingList refused = storage->outgoing_by_peer_and_name(peer.id, *name);
        // Only a record still refused so: not one the user paused or removed meanwhile.
        if (refused.empty() || !for_now::goes_on_by_itself(refused.front().second) ||
            refused.front().second.error != sent.error())
            co_return sent;
        const RecordId id = refused.front().first;
        // A resume that holds it already sends it itself.
        const auto saved = storage->hold_outgoing_if(id, SyncAction::Resume);
        if (saved != TransferState::Paused) co_return sent;
        held.id = id;
        const bool again = co_await wait_to_try_again(*storage, id, wait);
        if (!again) co_return sent;
        wait = std::min<Clock::duration>(wait * 2, refused_retry_longest);
        const OutgoingList now = storage->outgoing_by_id(id);
        // Its error is over for as long as the next attempt runs, which stores its own.
        if (!now.empty())
            (void)storage->set_outgoing_error_if_same(id, now.front().second, std::nullopt);
    }
}

}  // namespace tavirin::service::api
