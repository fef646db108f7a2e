// When a transfer refused for now is tried again: each attempt that is refused once more waits
// twice as long as the last, up to the longest wait; what shows that it got going, or that the
// user acted, starts it afresh.
#include "process/retry_backoff.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>

namespace tavirin::process {
namespace {

using namespace std::chrono_literals;
using Clock = RetryBackoff::Clock;

constexpr auto first = 1s;
constexpr auto longest = 4s;
constexpr RecordId id = 3;

OutgoingFile refused(const std::string& text = "too many files at once") {
    OutgoingFile f;
    f.name = "f";
    f.ts = *UtcTime::from_unix(1'700'000'000, 0);
    f.sync_record = SyncRecord{*UtcTime::from_unix(1'700'000'001, 0), SyncAction::Resume};
    f.transferred = 100;
    f.error = text == "[2] canceled" ? TaError::other(text) : TaError::user_friendly(text);
    return f;
}

TEST(RetryBackoff, EachRefusalAgainWaitsTwiceAsLongUpToTheLongest) {
    for (const std::string text : {"too many files at once", "[2] canceled"}) {
        SCOPED_TRACE(text);
        RetryBackoff backoff(first, longest);
        const OutgoingFile record = refused(text);
        const Clock::time_point t0{};
        // Refused once: the first attempt since may come at once, each later one as soon as
        // it is due.
        const std::chrono::seconds tries[] = {0s, 1s, 3s, 7s, 11s, 15s};
        for (auto at : tries) {
            SCOPED_TRACE(at.count());
            if (at > 0s) {
                EXPECT_FALSE(backoff.due(id, record, t0 + at - 1ms));
            }
            EXPECT_TRUE(backoff.due(id, record, t0 + at));
            backoff.started(id, record, t0 + at);
        }
    }
}

TEST(RetryBackoff, WhatStartsARefusedRecordAfresh) {
    struct Case {
        const char* name;
        std::function<void(OutgoingFile&)> change;
        Clock::duration later;  // after its last start
        bool due;
    };
    const Case cases[] = {
        {"nothing changed", [](OutgoingFile&) {}, 1s, false},
        {"its bytes moved", [](OutgoingFile& r) { r.transferred += 10; }, 0s, true},
        {"the user acted",
         [](OutgoingFile& r) { r.sync_record.ts = *UtcTime::from_unix(1'700'000'009, 0); }, 0s,
         true},
        {"another record under its id",
         [](OutgoingFile& r) { r.ts = *UtcTime::from_unix(1'700'000'002, 0); }, 0s, true},
        // The receiver's request to resume it wipes the sender's refusal: that is no attempt
        // that got going.
        {"its refusal wiped", [](OutgoingFile& r) { r.error.reset(); }, 1s, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RetryBackoff backoff(first, longest);
        OutgoingFile record = refused();
        const Clock::time_point t0{};
        // Tried three times since its refusal: the next waits 4 s.
        backoff.started(id, record, t0);
        backoff.started(id, record, t0 + 1s);
        backoff.started(id, record, t0 + 2s);
        c.change(record);
        EXPECT_EQ(backoff.due(id, record, t0 + 2s + c.later), c.due);
        // Another record's refusals are its own.
        EXPECT_TRUE(backoff.due(id + 1, record, t0 + 2s));
    }
}

TEST(RetryBackoff, ARecordNotTriedForLongPastItsTimeStartsAfresh) {
    // It got going meanwhile, or nobody wanted it: a refusal now waits from the first wait.
    RetryBackoff backoff(first, longest);
    const OutgoingFile record = refused();
    const Clock::time_point t0{};
    backoff.started(id, record, t0);
    backoff.started(id, record, t0 + 1s);
    backoff.started(id, record, t0 + 3s);  // the next not before 7 s
    backoff.started(id, record, t0 + 7s + longest + 1s);
    EXPECT_TRUE(backoff.due(id, record, t0 + 7s + longest + 2s));
}

TEST(RetryBackoff, ARecordThatWasNotRefusedNeverWaits) {
    RetryBackoff backoff(first, longest);
    for (const std::optional<TaError>& error :
         {std::optional<TaError>(), std::optional<TaError>(error_from_errno(ETIMEDOUT))}) {
        OutgoingFile record = refused();
        record.error = error;
        IncomingFile incoming;
        incoming.error = error;
        for (int i = 0; i < 3; ++i) {
            const Clock::time_point at{std::chrono::milliseconds(i)};
            EXPECT_TRUE(backoff.due(id, record, at));
            backoff.started(id, record, at);
            EXPECT_TRUE(backoff.due(id + 1, incoming, at));
            backoff.started(id + 1, incoming, at);
        }
    }
}

}  // namespace
}  // namespace tavirin::process
