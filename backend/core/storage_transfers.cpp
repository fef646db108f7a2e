// Storage: the incoming and outgoing transfer maps. Both follow one set of rules, written
// once over the record type; every operation holds only its own map's lock.
#include <algorithm>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/record_identity.hpp"
#include "core/storage.hpp"
#include "core/time.hpp"
#include "core/transfer_state.hpp"
#include "core/vocabulary_conv.hpp"

namespace tavirin {
namespace {

// The entry under `id` when it is `expected`'s record (or when nothing is expected).
template <class R>
R* find_expected(typename storage::RecordMap<R>::Locked& map, RecordId id, const R* expected) {
    R* record = map.find(id);
    if (record == nullptr || (expected != nullptr && !same_record(*record, *expected))) {
        return nullptr;
    }
    return record;
}

template <class R>
void restore(const storage::RecordMap<R>& records, std::vector<std::pair<RecordId, R>> entries) {
    auto map = records.lock();
    map.put_all(std::move(entries));
    map.publish();
}

template <class R>
void remove_record(const storage::RecordMap<R>& records, RecordId id) {
    auto map = records.lock();
    if (map.erase(id)) map.publish();
}

// What an attempt left on its record goes with the attempt: an outgoing record forgets the
// file its attempt opened once it is Paused.
void attempt_ended(IncomingFile&) {}
void attempt_ended(OutgoingFile& record) {
    record.sending.reset();
}

// Each write below takes an optional `expected`: then it writes only while the entry under
// `id` is that record, and another record under the id counts as missing.

template <class R>
void set_size(const storage::RecordMap<R>& records, RecordId id, std::uint64_t size,
              const R* expected = nullptr) {
    auto map = records.lock();
    R* record = find_expected(map, id, expected);
    if (expected != nullptr && record == nullptr) return;
    if (record != nullptr) {
        // A count past the end is of another file (or of one that has shrunk since): of this one
        // nothing is known to have gone, and a receiver starts such a file again from nothing.
        const bool recount = record->transferred > size;
        if (record->size == size && !recount) return;
        record->size = size;
        if (recount) record->transferred = 0;
    }
    map.publish_record(id);
}

// Which last acts of the user a state change holds under: checked under the same lock as the
// change, so that an act that lands meanwhile is never missed.
struct AnyAct {
    bool operator()(const SyncRecord&) const { return true; }
};
struct ActionIs {
    SyncAction action;
    bool operator()(const SyncRecord& now) const { return now.action == action; }
};
// The act the attempt found, or a Resume since: only a Pause since stops it.
struct NoPauseSince {
    SyncRecord began;
    bool operator()(const SyncRecord& now) const {
        return now == began || now.action == SyncAction::Resume;
    }
};

template <class R, class Act = AnyAct>
std::optional<TransferState> set_state(const storage::RecordMap<R>& records, RecordId id,
                                       TransferState state, const R* expected = nullptr,
                                       Act still = {}) {
    auto map = records.lock();
    R* record = find_expected(map, id, expected);
    if (record == nullptr || !state_change_allowed(record->status, state)) return std::nullopt;
    if (!still(record->sync_record)) return std::nullopt;
    const TransferState before = std::exchange(record->status, state);
    if (state == TransferState::Paused) attempt_ended(*record);
    map.publish_record(id);
    return before;
}

// A resume that waited puts Paused back over Indeterminate (its own wait) and over Stopping (a
// pause that came during the wait: when no task took the record, nothing else would ever end
// the stop; a task that is stopping finds Paused and ends as it would). A transfer that a
// resume started meanwhile and that still runs is left to run. A resume that found
// Indeterminate waited behind an earlier one, which puts Paused back itself: it restores
// nothing, so that the record never ends Indeterminate with nobody waiting, whatever the
// order in which the resumes end.
template <class R>
std::optional<TransferState> restore_state(const storage::RecordMap<R>& records, RecordId id,
                                           TransferState saved) {
    auto map = records.lock();
    R* record = map.find(id);
    if (record == nullptr || saved != TransferState::Paused) return std::nullopt;
    const TransferState now = record->status;
    const bool waiting = now == TransferState::Indeterminate || now == TransferState::Stopping;
    if (!waiting || !state_change_allowed(now, saved)) return std::nullopt;
    record->status = saved;
    attempt_ended(*record);
    map.publish_record(id);
    return now;
}

template <class R>
void set_all_states(const storage::RecordMap<R>& records, TransferState state) {
    auto map = records.lock();
    for (auto& [id, record] : map.map()) {
        if (!state_change_allowed(record.status, state)) continue;
        record.status = state;
        if (state == TransferState::Paused) attempt_ended(record);
    }
    map.publish();
}

template <class R>
bool set_transferred(const storage::RecordMap<R>& records, RecordId id, std::uint64_t count,
                     const R* expected = nullptr) {
    auto map = records.lock();
    R* record = find_expected(map, id, expected);
    // A late progress report after a pause changes nothing and costs no copy.
    if (record == nullptr || record->status != TransferState::Progress) return false;
    if (record->transferred == count) return true;
    record->transferred = count;
    map.publish_record(id);
    return true;
}

// The count a task moved last, written as it stops: a pause has already put the entry in
// Stopping, where reports are refused. Only while a task holds the entry (Progress or Stopping),
// so that it never overwrites the count of a later task.
template <class R>
void settle_transferred(const storage::RecordMap<R>& records, RecordId id, std::uint64_t count,
                        const R* expected = nullptr) {
    auto map = records.lock();
    R* record = find_expected(map, id, expected);
    if (record == nullptr ||
        (record->status != TransferState::Progress && record->status != TransferState::Stopping))
        return;
    if (record->transferred == count) return;
    record->transferred = count;
    map.publish_record(id);
}

template <class R>
void set_speed(const storage::RecordMap<R>& records, RecordId id, std::optional<float> speed,
               const R* expected = nullptr) {
    auto map = records.lock();
    R* record = find_expected(map, id, expected);
    if (record == nullptr || record->mbytes_per_sec == speed) return;
    record->mbytes_per_sec = speed;
    map.publish_record(id);
}

template <class R>
std::optional<TaError> swap_error(const storage::RecordMap<R>& records, RecordId id,
                                  std::optional<TaError> error, const R* expected = nullptr) {
    auto map = records.lock();
    R* record = find_expected(map, id, expected);
    if (record == nullptr) return error;
    // Nothing to publish when the error stays what it was (most often none for none).
    if (record->error == error) return error;
    std::swap(record->error, error);
    map.publish_record(id);
    return error;
}

// Puts `error` (none clears it) in place of the entry's error; false when it is missing.
template <class R>
bool set_error(const storage::RecordMap<R>& records, RecordId id, std::optional<TaError> error,
               const R* expected) {
    auto map = records.lock();
    R* record = find_expected(map, id, expected);
    if (record == nullptr) return false;
    // Nothing to publish when the error stays what it was.
    if (record->error == error) return true;
    record->error = std::move(error);
    map.publish_record(id);
    return true;
}

// A field of the send that an attempt runs, written only while an attempt holds the record
// (Starting or Progress): a send that has stopped writes nothing.
template <class T>
void set_of_running_send(const storage::RecordMap<OutgoingFile>& records, RecordId id,
                         const OutgoingFile& expected, T OutgoingFile::*field,
                         std::type_identity_t<T> value) {
    auto map = records.lock();
    OutgoingFile* record = find_expected(map, id, &expected);
    if (record == nullptr ||
        (record->status != TransferState::Starting && record->status != TransferState::Progress))
        return;
    if (record->*field == value) return;
    record->*field = std::move(value);
    map.publish_record(id);
}

// The later time wins; on equal times the given record wins, whatever its action. `changed`
// tells whether `stored` now differs from what it was.
SyncMerge merge_into(SyncRecord& stored, const SyncRecord& given, bool& changed) {
    changed = false;
    if (given.ts < stored.ts) return {SyncMerge::Outcome::Newer, stored};
    changed = stored != given;
    stored = given;
    return {SyncMerge::Outcome::Stored, std::nullopt};
}

template <class R>
SyncMerge merge_sync_record(const storage::RecordMap<R>& records, RecordId id,
                            const SyncRecord& given, const R* expected = nullptr) {
    auto map = records.lock();
    R* record = find_expected(map, id, expected);
    if (record == nullptr) return {SyncMerge::Outcome::Missing, std::nullopt};
    bool changed = false;
    SyncMerge merged = merge_into(record->sync_record, given, changed);
    if (changed) map.publish_record(id);
    return merged;
}

// An act of this device's own as it is stored over `stored`: the user's Pause or Resume, or the
// Complete that its own attempt reached. Never older than what it overrides.
SyncRecord own_act_over(const SyncRecord& stored, SyncRecord act) {
    if (act.ts > stored.ts) return act;
    if (act.action == stored.action) return stored;
    // Just after the stored stamp: the smallest step the wire carries is one millisecond. Past
    // the last stamp there is none: the act takes that same stamp, and on equal stamps the
    // given record wins (here and at the peer).
    auto later = millis_to_utc(stored.ts.unix_millis() + 1);
    act.ts = later ? *later : stored.ts;
    return act;
}

template <class R>
SyncMerge merge_own_act(const storage::RecordMap<R>& records, RecordId id, const SyncRecord& act,
                        const R* expected = nullptr) {
    auto map = records.lock();
    R* record = find_expected(map, id, expected);
    if (record == nullptr) return {SyncMerge::Outcome::Missing, std::nullopt};
    bool changed = false;
    SyncMerge merged =
        merge_into(record->sync_record, own_act_over(record->sync_record, act), changed);
    if (changed) map.publish_record(id);
    return merged;
}

template <class R>
auto find_by_peer_and_name(typename storage::RecordMap<R>::Map& map, DeviceId peer,
                           const std::string& name) {
    return std::find_if(map.begin(), map.end(), [&](const auto& entry) {
        return entry.second.peer == peer && entry.second.name == name;
    });
}

}  // namespace

void Storage::restore_incoming(IncomingList entries) {
    restore(incoming_, std::move(entries));
}

IncomingEntry Storage::get_or_insert_incoming(IncomingFile record) {
    auto map = incoming_.lock();
    auto found = find_by_peer_and_name<IncomingFile>(map.map(), record.peer, record.name);
    if (found != map.map().end()) return *found;
    const RecordId id = map.insert_new(record);
    map.publish();
    return {id, std::move(record)};
}

void Storage::remove_incoming(RecordId id) {
    remove_record(incoming_, id);
}

std::size_t Storage::remove_incoming_if(
    const std::vector<RecordId>& ids,
    const std::function<bool(RecordId, const IncomingFile&)>& still) {
    return incoming_.lock().erase_if_still(ids, still);
}

IncomingList Storage::incoming_by_id(RecordId id) const {
    return incoming_.lock().copy_of(id);
}

void Storage::set_incoming_size(RecordId id, std::uint64_t size) {
    set_size(incoming_, id, size);
}

std::optional<TransferState> Storage::set_incoming_state(RecordId id, TransferState state) {
    return set_state(incoming_, id, state);
}

std::optional<TransferState> Storage::hold_incoming_if(RecordId id, SyncAction last_action) {
    return set_state<IncomingFile>(incoming_, id, TransferState::Indeterminate, nullptr,
                                   ActionIs{last_action});
}

std::optional<TransferState> Storage::restore_incoming_state(RecordId id, TransferState saved) {
    return restore_state(incoming_, id, saved);
}

void Storage::set_all_incoming_states(TransferState state) {
    set_all_states(incoming_, state);
}

std::optional<TaError> Storage::swap_incoming_error(RecordId id, std::optional<TaError> error) {
    return swap_error(incoming_, id, std::move(error));
}

SyncMerge Storage::merge_incoming_sync_record(RecordId id, const SyncRecord& record) {
    return merge_sync_record(incoming_, id, record);
}

SyncMerge Storage::merge_incoming_user_act(RecordId id, const SyncRecord& act) {
    return merge_own_act(incoming_, id, act);
}

void Storage::set_incoming_size_if_same(RecordId id, const IncomingFile& expected,
                                        std::uint64_t size) {
    set_size(incoming_, id, size, &expected);
}

std::optional<TransferState> Storage::set_incoming_state_if_same(RecordId id,
                                                                 const IncomingFile& expected,
                                                                 TransferState state) {
    return set_state(incoming_, id, state, &expected);
}

std::optional<TransferState> Storage::claim_incoming_if_same(RecordId id,
                                                             const IncomingFile& expected,
                                                             SyncAction last_action) {
    return set_state(incoming_, id, TransferState::Starting, &expected, ActionIs{last_action});
}

std::optional<TransferState> Storage::claim_incoming_unless_paused_since(
    RecordId id, const IncomingFile& expected, const SyncRecord& began) {
    return set_state(incoming_, id, TransferState::Starting, &expected, NoPauseSince{began});
}

bool Storage::set_incoming_transferred_if_same(RecordId id, const IncomingFile& expected,
                                               std::uint64_t count) {
    return set_transferred(incoming_, id, count, &expected);
}

void Storage::settle_incoming_transferred_if_same(RecordId id, const IncomingFile& expected,
                                                  std::uint64_t count) {
    settle_transferred(incoming_, id, count, &expected);
}

void Storage::set_incoming_speed_if_same(RecordId id, const IncomingFile& expected,
                                         std::optional<float> mbytes_per_sec) {
    set_speed(incoming_, id, mbytes_per_sec, &expected);
}

bool Storage::set_incoming_error_if_same(RecordId id, const IncomingFile& expected,
                                         std::optional<TaError> error) {
    return set_error(incoming_, id, std::move(error), &expected);
}

SyncMerge Storage::merge_incoming_sync_record_if_same(RecordId id, const IncomingFile& expected,
                                                      const SyncRecord& record) {
    return merge_sync_record(incoming_, id, record, &expected);
}

SyncMerge Storage::complete_incoming_if_same(RecordId id, const IncomingFile& expected) {
    return merge_own_act(incoming_, id, sync_record_now(SyncAction::Complete), &expected);
}

bool Storage::complete_incoming_commit(RecordId id, const IncomingFile& expected,
                                       const FileIdentity& written) {
    auto map = incoming_.lock();
    IncomingFile* record = find_expected(map, id, &expected);
    if (record == nullptr) return false;
    bool changed = false;
    (void)merge_into(record->sync_record,
                     own_act_over(record->sync_record, sync_record_now(SyncAction::Complete)),
                     changed);
    if (record->committed != written) {
        record->committed = written;
        changed = true;
    }
    if (changed) map.publish_record(id);
    return true;
}

bool Storage::incoming_in_progress_if_same(RecordId id, const IncomingFile& expected) const {
    auto map = incoming_.lock();
    const IncomingFile* record = find_expected(map, id, &expected);
    return record != nullptr && record->status == TransferState::Progress;
}

bool Storage::outgoing_in_progress_if_same(RecordId id, const OutgoingFile& expected) const {
    auto map = outgoing_.lock();
    const OutgoingFile* record = find_expected(map, id, &expected);
    return record != nullptr && record->status == TransferState::Progress;
}

SyncMerge Storage::take_up_incoming_anew_if_same(RecordId id, const IncomingFile& expected,
                                                 const SyncRecord& record) {
    auto map = incoming_.lock();
    IncomingFile* found = find_expected(map, id, &expected);
    if (found == nullptr) return {SyncMerge::Outcome::Missing, std::nullopt};
    bool changed = false;
    SyncMerge merged = merge_into(found->sync_record, record, changed);
    if (found->transferred != 0 || found->committed || found->partial_dir) {
        found->transferred = 0;
        found->committed.reset();
        found->partial_dir.reset();
        changed = true;
    }
    if (changed) map.publish_record(id);
    return merged;
}

bool Storage::set_incoming_partial_dir_if_same(RecordId id, const IncomingFile& expected,
                                               std::optional<Uri> dir) {
    auto map = incoming_.lock();
    IncomingFile* record = find_expected(map, id, &expected);
    if (record == nullptr) return false;
    if (record->partial_dir != dir) {
        record->partial_dir = std::move(dir);
        map.publish_record(id);
    }
    return true;
}

void Storage::restore_outgoing(OutgoingList entries) {
    restore(outgoing_, std::move(entries));
}

namespace {
// The entry of the record's peer and name takes the record's uri; else the record goes in.
template <class Locked>
RecordId add_or_move(Locked& map, OutgoingFile record) {
    auto found = find_by_peer_and_name<OutgoingFile>(map.map(), record.peer, record.name);
    if (found != map.map().end()) {
        // The user sent the same name again, maybe from another place: only the file moves.
        found->second.uri = std::move(record.uri);
        // Unless that file was delivered: its counts are of the file delivered, and the send of
        // whatever the name holds now begins from nothing.
        if (found->second.sync_record.action == SyncAction::Complete) {
            found->second.size.reset();
            found->second.transferred = 0;
            found->second.mbytes_per_sec.reset();
        }
        map.mark_unpublished();
        return found->first;
    }
    const RecordId id = map.insert_new(std::move(record));
    map.publish();
    return id;
}
}  // namespace

RecordId Storage::add_outgoing(OutgoingFile record) {
    auto map = outgoing_.lock();
    return add_or_move(map, std::move(record));
}

Result<AddedOutgoing> Storage::add_outgoing_unless_running(OutgoingFile record,
                                                           std::optional<FileIdentity> file) {
    auto map = outgoing_.lock();
    auto found = find_by_peer_and_name<OutgoingFile>(map.map(), record.peer, record.name);
    if (found == map.map().end() || found->second.status == TransferState::Paused)
        return AddedOutgoing{add_or_move(map, std::move(record)), false};
    const OutgoingFile& running = found->second;
    // Before its attempt has opened the file, the file at the path is the one it will open.
    const bool another_file = running.uri != record.uri ||
                              (file && running.sending && !same_file(*file, *running.sending));
    if (another_file) return TaError::user_friendly(std::string(running_send_text));
    // A stopping attempt ends without sending more: its record is to be started again.
    const bool being_sent = running.status != TransferState::Stopping;
    return AddedOutgoing{add_or_move(map, std::move(record)), being_sent};
}

void Storage::remove_outgoing(RecordId id) {
    remove_record(outgoing_, id);
}

std::size_t Storage::remove_outgoing_if(
    const std::vector<RecordId>& ids,
    const std::function<bool(RecordId, const OutgoingFile&)>& still) {
    return outgoing_.lock().erase_if_still(ids, still);
}

OutgoingList Storage::outgoing_by_id(RecordId id) const {
    return outgoing_.lock().copy_of(id);
}

OutgoingList Storage::outgoing_by_peer_and_name(DeviceId peer, const std::string& name) const {
    auto map = outgoing_.lock();
    OutgoingList found;
    for (const auto& entry : map.map()) {
        if (entry.second.peer == peer && entry.second.name == name) found.push_back(entry);
    }
    return found;
}

void Storage::set_outgoing_size(RecordId id, std::uint64_t size) {
    set_size(outgoing_, id, size);
}

std::optional<TransferState> Storage::set_outgoing_state(RecordId id, TransferState state) {
    return set_state(outgoing_, id, state);
}

std::optional<TransferState> Storage::hold_outgoing_if(RecordId id, SyncAction last_action) {
    return set_state<OutgoingFile>(outgoing_, id, TransferState::Indeterminate, nullptr,
                                   ActionIs{last_action});
}

std::optional<TransferState> Storage::restore_outgoing_state(RecordId id, TransferState saved) {
    return restore_state(outgoing_, id, saved);
}

void Storage::set_all_outgoing_states(TransferState state) {
    set_all_states(outgoing_, state);
}

bool Storage::set_outgoing_transferred(RecordId id, std::uint64_t count) {
    return set_transferred(outgoing_, id, count);
}

void Storage::settle_outgoing_transferred(RecordId id, std::uint64_t count) {
    settle_transferred(outgoing_, id, count);
}

void Storage::set_outgoing_speed(RecordId id, std::optional<float> mbytes_per_sec) {
    set_speed(outgoing_, id, mbytes_per_sec);
}

std::optional<TaError> Storage::swap_outgoing_error(RecordId id, std::optional<TaError> error) {
    return swap_error(outgoing_, id, std::move(error));
}

SyncMerge Storage::merge_outgoing_sync_record(RecordId id, const SyncRecord& record) {
    return merge_sync_record(outgoing_, id, record);
}

SyncMerge Storage::merge_outgoing_user_act(RecordId id, const SyncRecord& act) {
    return merge_own_act(outgoing_, id, act);
}

void Storage::set_outgoing_size_if_same(RecordId id, const OutgoingFile& expected,
                                        std::uint64_t size) {
    set_size(outgoing_, id, size, &expected);
}

std::optional<TransferState> Storage::set_outgoing_state_if_same(RecordId id,
                                                                 const OutgoingFile& expected,
                                                                 TransferState state) {
    return set_state(outgoing_, id, state, &expected);
}

std::optional<TransferState> Storage::claim_outgoing_if_same(RecordId id,
                                                             const OutgoingFile& expected,
                                                             SyncAction last_action) {
    return set_state(outgoing_, id, TransferState::Starting, &expected, ActionIs{last_action});
}

bool Storage::set_outgoing_transferred_if_same(RecordId id, const OutgoingFile& expected,
                                               std::uint64_t count) {
    return set_transferred(outgoing_, id, count, &expected);
}

void Storage::settle_outgoing_transferred_if_same(RecordId id, const OutgoingFile& expected,
                                                  std::uint64_t count) {
    settle_transferred(outgoing_, id, count, &expected);
}

void Storage::set_outgoing_speed_if_same(RecordId id, const OutgoingFile& expected,
                                         std::optional<float> mbytes_per_sec) {
    set_speed(outgoing_, id, mbytes_per_sec, &expected);
}

bool Storage::set_outgoing_error_if_same(RecordId id, const OutgoingFile& expected,
                                         std::optional<TaError> error) {
    return set_error(outgoing_, id, std::move(error), &expected);
}

SyncMerge Storage::merge_outgoing_sync_record_if_same(RecordId id, const OutgoingFile& expected,
                                                      const SyncRecord& record) {
    return merge_sync_record(outgoing_, id, record, &expected);
}

SyncMerge Storage::complete_outgoing_if_same(RecordId id, const OutgoingFile& expected) {
    return merge_own_act(outgoing_, id, sync_record_now(SyncAction::Complete), &expected);
}

void Storage::set_outgoing_sending_if_same(RecordId id, const OutgoingFile& expected,
                                           const FileIdentity& file) {
    set_of_running_send(outgoing_, id, expected, &OutgoingFile::sending, file);
}

void Storage::set_outgoing_sent_version_if_same(RecordId id, const OutgoingFile& expected,
                                                std::optional<FileVersion> version) {
    set_of_running_send(outgoing_, id, expected, &OutgoingFile::sent_version, std::move(version));
}

}  // namespace tavirin
