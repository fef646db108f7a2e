// Automatic removal with a short delay in place of seven seconds.
#include "process/auto_remove.hpp"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
// From the sanitizer's runtime (its header is not installed with this compiler).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "backend/process/background_fixture.hpp"

namespace tavirin::process::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr auto delay = 300ms;

// Heap bytes in use now: the sanitizer's count in a sanitized build, else the allocator's.
std::size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    const auto info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

class AutoRemoveTest : public BackgroundTest {
protected:
    RecordId add_outgoing(std::string name, SyncAction action) {
        OutgoingFile file;
        file.peer = peer_id;
        file.name = std::move(name);
        file.ts = UtcTime::now();
        const RecordId id = storage->add_outgoing(file);
        (void)storage->merge_outgoing_sync_record(id,
                                                  {UtcTime::now().truncated_to_millis(), action});
        return id;
    }
    RecordId add_incoming(std::string name, SyncAction action) {
        IncomingFile file;
        file.peer = peer_id;
        file.name = std::move(name);
        file.ts = UtcTime::now();
        const RecordId id = storage->get_or_insert_incoming(file).first;
        (void)storage->merge_incoming_sync_record(id,
                                                  {UtcTime::now().truncated_to_millis(), action});
        return id;
    }
    RecordId add_text(std::string text, Direction direction) {
        TextMessage message;
        message.peer = peer_id;
        message.ts = UtcTime::now();
        message.direction = direction;
        message.text = std::move(text);
        return storage->add_text(std::move(message));
    }
    bool has_outgoing(RecordId id) { return !storage->outgoing_by_id(id).empty(); }
    bool has_incoming(RecordId id) { return !storage->incoming_by_id(id).empty(); }
    bool has_text(RecordId id) {
        for (auto& [key, text] : storage->subscribe_texts().get())
            if (key == id) return true;
        return false;
    }
    // Waits until the record has gone; answers how long that took.
    Clock::duration time_until_gone(const std::function<bool()>& present) {
        const auto from = Clock::now();
        EXPECT_TRUE(wait_until([&] { return !present(); }));
        return Clock::now() - from;
    }
};

TEST_F(AutoRemoveTest, FinishedItemsGoAfterTheDelayAndOthersStay) {
    start(auto_remove_outgoing_after(storage, delay));
    start(auto_remove_incoming_after(storage, delay));
    start(auto_remove_texts_after(storage, delay));
    const RecordId paused = add_outgoing("paused", SyncAction::Pause);
    const RecordId resumed = add_incoming("resumed", SyncAction::Resume);
    const RecordId waiting = add_text("not delivered", Direction::Outgoing);
    const RecordId uncopied = add_text("not copied", Direction::Incoming);

    struct Case {
        const char* name;
        std::function<void()> finish;
        std::function<bool()> present;
    };
    RecordId out = add_outgoing("out", SyncAction::Resume);
    RecordId in = add_incoming("in", SyncAction::Resume);
    RecordId sent = add_text("sent", Direction::Outgoing);
    RecordId got = add_text("got", Direction::Incoming);
    const auto complete = SyncRecord{UtcTime::now().truncated_to_millis(), SyncAction::Complete};
    const Case cases[] = {
        {"outgoing complete", [&] { (void)storage->merge_outgoing_sync_record(out, complete); },
         [&] { return has_outgoing(out); }},
        {"incoming complete", [&] { (void)storage->merge_incoming_sync_record(in, complete); },
         [&] { return has_incoming(in); }},
        {"outgoing delivered", [&] { storage->mark_text_delivered(sent); },
         [&] { return has_text(sent); }},
        {"incoming copied", [&] { storage->mark_text_copied(got); }, [&] { return has_text(got); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.present());
        c.finish();
        const auto took = time_until_gone(c.present);
        EXPECT_GE(took, delay - 20ms);
        EXPECT_LE(took, delay + 2s);
    }
    EXPECT_TRUE(has_outgoing(paused));
    EXPECT_TRUE(has_incoming(resumed));
    EXPECT_TRUE(has_text(waiting));
    EXPECT_TRUE(has_text(uncopied));
}

TEST_F(AutoRemoveTest, RepublishedItemsGoOnceAfterTheFirstValueThatShowedThemFinished) {
    const RecordId id = add_outgoing("busy", SyncAction::Resume);
    const RecordId other = add_outgoing("other", SyncAction::Resume);
    start(auto_remove_outgoing_after(storage, delay));
    auto list = storage->subscribe_outgoing();
    const auto from = Clock::now();
    (void)storage->merge_outgoing_sync_record(
        id, {UtcTime::now().truncated_to_millis(), SyncAction::Complete});
    // Progress of another transfer keeps publishing the list meanwhile.
    std::size_t publications = 0;
    while (has_outgoing(id) && Clock::now() - from < delay + 2s) {
        storage->set_outgoing_size(other, publications++);
        std::this_thread::sleep_for(10ms);
    }
    const auto took = Clock::now() - from;
    EXPECT_FALSE(has_outgoing(id));
    EXPECT_GE(took, delay - 20ms);
    EXPECT_LE(took, delay + 200ms) << "not pushed back by the later values";
    EXPECT_TRUE(has_outgoing(other));
}

TEST_F(AutoRemoveTest, ARecordUnderAReusedIdSurvivesTheOldRemoval) {
    // The old record qualifies at t0 and goes by hand; a new one under the same id qualifies
    // at t0 + slow/2. At t0 + slow the old removal comes due and must leave the new record,
    // which goes at its own time, t0 + 1.5 slow.
    const auto slow = 800ms;
    start(auto_remove_outgoing_after(storage, slow));
    start(auto_remove_texts_after(storage, slow));
    const auto t0 = Clock::now();
    const RecordId old_id = add_outgoing("old", SyncAction::Complete);
    const RecordId old_text = add_text("old", Direction::Incoming);
    storage->mark_text_copied(old_text);
    auto outgoing = storage->subscribe_outgoing();
    ASSERT_TRUE(wait_until([&] { return Clock::now() >= t0 + slow / 2; }));
    storage->remove_outgoing(old_id);
    storage->remove_text(old_text);
    // A run never gives an id out twice; a load may put another record under it.
    const RecordId made = add_outgoing("new", SyncAction::Complete);
    const RecordId made_text = add_text("new", Direction::Incoming);
    storage->mark_text_copied(made_text);
    const OutgoingFile moved = storage->outgoing_by_id(made).at(0).second;
    const TextMessage moved_text = storage->text_by_id(made_text).at(0).second;
    storage->remove_outgoing(made);
    storage->remove_text(made_text);
    const RecordId new_id = old_id;
    const RecordId new_text = old_text;
    storage->restore_outgoing({{new_id, moved}});
    storage->restore_texts({{new_text, moved_text}});

    ASSERT_TRUE(wait_until([&] { return Clock::now() >= t0 + slow + slow / 4; }));
    EXPECT_TRUE(has_outgoing(new_id));
    EXPECT_TRUE(has_text(new_text));
    EXPECT_TRUE(wait_until([&] { return !has_outgoing(new_id) && !has_text(new_text); }))
        << "the new records go at their own time";
}

TEST_F(AutoRemoveTest, RestoredFinishedItemsGoAfterTheDelayFromTheStart) {
    OutgoingFile done;
    done.peer = peer_id;
    done.name = "done";
    done.sync_record = {UtcTime::now().truncated_to_millis(), SyncAction::Complete};
    OutgoingFile open = done;
    open.name = "open";
    open.sync_record.action = SyncAction::Pause;
    storage->restore_outgoing({{1, done}, {2, open}});
    const auto from = Clock::now();
    start(auto_remove_outgoing_after(storage, delay));
    ASSERT_TRUE(wait_until([&] { return !has_outgoing(1); }));
    EXPECT_GE(Clock::now() - from, delay - 20ms);
    EXPECT_TRUE(has_outgoing(2));
}

// A peer's flood of texts, each copied and so finished at once: while they wait for their
// removal, each is held a small number of times, not once more for every change of the list.
TEST_F(AutoRemoveTest, AFloodOfFinishedTextsIsHeldAFewTimesOnly) {
    constexpr std::size_t count = 1000;
    const std::string body(1024, 't');
    start(auto_remove_texts_after(storage, 1h));
    const std::size_t before = heap_in_use();
    std::atomic<bool> flooding{true};
    std::size_t peak = before;
    std::thread sampler([&] {
        while (flooding.load()) {
            peak = std::max(peak, heap_in_use());
            std::this_thread::yield();
        }
    });
    for (std::size_t i = 0; i < count; ++i) {
        const RecordId id = add_text(body + std::to_string(i), Direction::Incoming);
        storage->mark_text_copied(id);
    }
    flooding.store(false);
    sampler.join();
    const std::size_t flood = count * body.size();
    EXPECT_LT(peak - before, 10 * flood) << "held " << (peak - before) / flood << " times";
    EXPECT_TRUE(has_text(1));
}

// What a flood's records held stays with the allocator unless it is asked to give it back
// (the process kept tens of megabytes for good after 20,000 texts had gone): once a large
// removal is over and nothing waits for removal for a while, it is asked, once.
TEST_F(AutoRemoveTest, MemoryIsGivenBackOnceALargeRemovalIsOver) {
    std::atomic<int> releases{0};
    GiveBack give_back;
    give_back.after_bytes = 64 * 1024;
    give_back.settle = 50ms;
    give_back.release = [&releases] { ++releases; };
    start(auto_remove_texts_after(storage, delay, give_back));
    const std::string body(1024, 't');
    for (int i = 0; i < 200; ++i)
        storage->mark_text_copied(add_text(body + std::to_string(i), Direction::Incoming));
    EXPECT_TRUE(wait_until([&] { return releases.load() == 1; }));
    EXPECT_TRUE(storage->subscribe_texts().get().empty());
}

// Giving memory back walks every arena under its lock, for seconds in a large heap: it runs on
// the pool for blocking work, never on a worker of the event loop.
TEST_F(AutoRemoveTest, MemoryIsGivenBackOnThePoolForBlockingWork) {
    std::atomic<int> releases{0};
    std::atomic<bool> on_blocking_pool{false};
    std::atomic<bool> on_worker{true};
    const asio::any_io_executor pool_executor = rt().blocking_executor();
    const auto* blocking = pool_executor.target<asio::io_context::executor_type>();
    ASSERT_NE(blocking, nullptr);
    GiveBack give_back;
    give_back.after_bytes = 1024;
    give_back.settle = 10ms;
    give_back.release = [&, pool = *blocking, workers = rt().context().get_executor()] {
        on_blocking_pool = pool.running_in_this_thread();
        on_worker = workers.running_in_this_thread();
        ++releases;
    };
    start(auto_remove_texts_after(storage, 10ms, give_back));
    storage->mark_text_copied(add_text(std::string(2048, 't'), Direction::Incoming));
    ASSERT_TRUE(wait_until([&] { return releases.load() == 1; }));
    EXPECT_TRUE(on_blocking_pool);
    EXPECT_FALSE(on_worker);
}

}  // namespace
}  // namespace tavirin::process::testing
