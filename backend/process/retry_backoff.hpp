#pragma once
// RetryBackoff: when a transfer whose offer was refused for now (refused_for_now: no place among
// the receiver's open receives, or another receive of its name running there) is tried again.
// Such a refusal may hold for as long as those receives last, minutes on a slow link: an
// attempt every pass would cost the link and both logs an exchange a second for all that time.
// So each attempt of a record that was refused and has not got going since waits twice as long
// as the last one did, from `first` up to `longest`. Bytes that moved (its transferred count
// changed), an act of the user (its sync record changed) or another record under its id start
// it afresh, as does a record not tried for `longest` past its time (it got going meanwhile, or
// nobody wanted it). Memory only: a restart tries everything at once. Not synchronised: one
// resumer's walk or lane owns it.

#include <chrono>
#include <cstdint>
#include <map>

#include "core/records.hpp"

namespace tavirin::process {

class RetryBackoff {
public:
    using Clock = std::chrono::steady_clock;

    RetryBackoff(Clock::duration first, Clock::duration longest)
        : first_(first), longest_(longest) {}

    // Whether an attempt of the record may start at `now`.
    bool due(RecordId id, const OutgoingFile& record, Clock::time_point now);
    bool due(RecordId id, const IncomingFile& record, Clock::time_point now);

    // An attempt of the record (as it stood before the attempt touched it) starts at `now`.
    void started(RecordId id, const OutgoingFile& record, Clock::time_point now);
    void started(RecordId id, const IncomingFile& record, Clock::time_point now);

private:
    // What tells a record that has not moved since its last attempt.
    struct State {
        UtcTime ts;
        SyncRecord sync_record;
        std::uint64_t transferred = 0;
        bool refused = false;
        friend bool operator==(const State& a, const State& b) {
            return a.ts == b.ts && a.sync_record == b.sync_record && a.transferred == b.transferred;
        }
    };
    struct Entry {
        State state;
        Clock::duration wait{};
        Clock::time_point not_before;
    };

    bool due_in(RecordId id, const State& state, Clock::time_point now);
    void started_in(RecordId id, const State& state, Clock::time_point now);
    void forget_stale(Clock::time_point now);

    Clock::duration first_;
    Clock::duration longest_;
    std::map<RecordId, Entry> entries_;
};

}  // namespace tavirin::process
