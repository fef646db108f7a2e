/*
 * Spaces out repeated attempts at refused transfers, with at most one entry per record id. Both
 * kinds of record are reduced to one State, so they share the same logic. Asking whether an
 * attempt is due only drops outdated entries; reporting its start sets or lengthens the wait, so
 * each attempt must be reported.
 */
#include "process/retry_backoff.hpp"

#include <algorithm>

#include "core/for_now.hpp"

namespace tavirin::process {

namespace {

template <class State, class Record>
State state_of(const Record& record) {
    return State{record.ts, record.sync_record, record.transferred,
                 record.error && for_now::refused_for_now(*record.error)};
}

}  // namespace

bool RetryBackoff::due(RecordId id, const OutgoingFile& record, Clock::time_point now) {
    return due_in(id, state_of<State>(record), now);
}

bool RetryBackoff::due(RecordId id, const IncomingFile& record, Clock::time_point now) {
    return due_in(id, state_of<State>(record), now);
}

void RetryBackoff::started(RecordId id, const OutgoingFile& record, Clock::time_point now) {
    started_in(id, state_of<State>(record), now);
}

void RetryBackoff::started(RecordId id, const IncomingFile& record, Clock::time_point now) {
    started_in(id, state_of<State>(record), now);
}

bool RetryBackoff::due_in(RecordId id, const State& state, Clock::time_point now) {
    forget_stale(now);
    auto found = entries_.find(id);
    if (found == entries_.end()) return true;
    // Equality leaves out the refused flag, so a cleared error alone does not end the wait.
    if (!(found->second.state == state)) {
        entries_.erase(found);
        return true;
    }
    return now >= found->second.not_before;
}

void RetryBackoff::started_in(RecordId id, const State& state, Clock::time_point now) {
    forget_stale(now);
    auto found = entries_.find(id);
    if (found != entries_.end() && !(found->second.state == state)) {
        entries_.erase(found);
        found = entries_.end();
    }
    // A record that was never refused, or got going since, needs no wait. One whose refusal a
    // request of the receiver's has wiped meanwhile keeps its entry and its wait.
    if (found == entries_.end() && !state.refused) return;
    Entry& entry = entries_[id];
    entry.state = state;
    // A zero wait marks an entry just created. With first 1 s and longest 5 s, successive attempts
    // set waits of 1, 2, 4, 5 and 5 s.
    entry.wait = entry.wait == Clock::duration{} ? first_ : std::min(entry.wait * 2, longest_);
    entry.not_before = now + entry.wait;
}

void RetryBackoff::forget_stale(Clock::time_point now) {
    // A time still ahead gives a negative difference, so a pending wait stays.
    std::erase_if(entries_, [&](const auto& e) { return now - e.second.not_before > longest_; });
}

}  // namespace tavirin::process
