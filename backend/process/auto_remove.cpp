#include "process/auto_remove.hpp"

#include <deque>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "async/blocking.hpp"
#include "async/select.hpp"
#include "async/task.hpp"
#include "core/record_identity.hpp"
#include "core/storage.hpp"
#include "process/tasks.hpp"

namespace tavirin::process {
namespace {

bool transfer_finished(const auto& record) {
    return record.sync_record.action == SyncAction::Complete;
}

bool text_finished(const TextMessage& text) {
    return text.copied || (text.direction == Direction::Outgoing &&
                           text.delivery_status == DeliveryStatus::Delivered);
}

struct OutgoingList_ {
    using Record = OutgoingFile;
    static auto subscribe(const Storage& s) { return s.subscribe_outgoing(); }
    static bool finished(const Record& r) { return transfer_finished(r); }
    static bool same(const Record& a, const Record& b) { return same_record(a, b); }
    static std::size_t bytes(const Record& r) {
        return sizeof(Record) + r.name.capacity() +
               (r.uri.inner ? r.uri.inner->text.capacity() : 0);
    }
    template <class Still>
    static std::size_t remove_if(Storage& s, const std::vector<RecordId>& ids, Still still) {
        return s.remove_outgoing_if(ids, still);
    }
};

struct IncomingList_ {
    using Record = IncomingFile;
    static auto subscribe(const Storage& s) { return s.subscribe_incoming(); }
    static bool finished(const Record& r) { return transfer_finished(r); }
    static bool same(const Record& a, const Record& b) { return same_record(a, b); }
    static std::size_t bytes(const Record& r) { return sizeof(Record) + r.name.capacity(); }
    template <class Still>
    static std::size_t remove_if(Storage& s, const std::vector<RecordId>& ids, Still still) {
        return s.remove_incoming_if(ids, still);
    }
};

struct TextList_ {
    using Record = TextMessage;
    static auto subscribe(const Storage& s) { return s.subscribe_texts(); }
    static bool finished(const Record& r) { return text_finished(r); }
    static bool same(const Record& a, const Record& b) { return same_record(a, b); }
    static std::size_t bytes(const Record& r) { return sizeof(Record) + r.text.size(); }
    template <class Still>
    static std::size_t remove_if(Storage& s, const std::vector<RecordId>& ids, Still still) {
        return s.remove_texts_if(ids, still);
    }
};

using Clock = std::chrono::steady_clock;

// The finished records waiting for their removal: each once, from the first value that showed
// it finished, with a copy of that record to tell it from a later one under the same id. What
// a change costs is one pass over the list and a copy of each record newly finished; the
// list's other records are neither copied nor scheduled again.
template <class L>
class Schedule {
public:
    using Record = typename L::Record;

    void note(const std::vector<std::pair<RecordId, Record>>& list, Clock::time_point due) {
        for (const auto& [id, record] : list) {
            if (!L::finished(record)) continue;
            auto it = waiting_.find(id);
            if (it != waiting_.end() && L::same(it->second.record, record)) continue;
            waiting_.insert_or_assign(id, Waiting{record, due});
            order_.emplace_back(due, id);
        }
    }

    std::optional<Clock::time_point> next_due() const {
        if (order_.empty()) return std::nullopt;
        return order_.front().first;
    }

    // The records due at `now`, taken out of the schedule. The delay is one for all, so the
    // order of scheduling is the order of the due times.
    std::unordered_map<RecordId, Record> take_due(Clock::time_point now) {
        std::unordered_map<RecordId, Record> due;
        while (!order_.empty() && order_.front().first <= now) {
            const auto [at, id] = order_.front();
            order_.pop_front();
            auto it = waiting_.find(id);
            // A later record under the id took the place, with its own time.
            if (it == waiting_.end() || it->second.due != at) continue;
            due.emplace(id, std::move(it->second.record));
            waiting_.erase(it);
        }
        return due;
    }

private:
    struct Waiting {
        Record record;
        Clock::time_point due;
    };
    std::unordered_map<RecordId, Waiting> waiting_;
    std::deque<std::pair<Clock::time_point, RecordId>> order_;
};

// Deletes each due record that is still there, still the same record and still finished, in
// one step of the store, so a thousand removals publish the list once rather than a thousand
// times.
template <class L>
void remove_due(Storage& storage, const std::unordered_map<RecordId, typename L::Record>& due) {
    std::vector<RecordId> ids;
    ids.reserve(due.size());
    for (const auto& entry : due) ids.push_back(entry.first);
    (void)L::remove_if(storage, ids, [&due](RecordId id, const typename L::Record& now) {
        return L::same(now, due.at(id)) && L::finished(now);
    });
}

template <class L>
asio::awaitable<void> collect(std::shared_ptr<Storage> storage, Clock::duration delay,
                              GiveBack give_back) {
    auto list = L::subscribe(*storage);
    Schedule<L> schedule;
    // The bytes of the records removed since the memory was last given back.
    std::size_t removed_bytes = 0;
    for (;;) {
        {
            auto ref = list.borrow_and_update();
            schedule.note(*ref, Clock::now() + delay);
        }
        auto due = schedule.take_due(Clock::now());
        // The removal publishes: the next round sees the list without them.
        if (!due.empty()) {
            for (const auto& entry : due) removed_bytes += L::bytes(entry.second);
            remove_due<L>(*storage, due);
            continue;
        }
        bool more = true;
        if (const auto next = schedule.next_due()) {
            auto woken = co_await async::select(list.changed(), async::sleep(*next - Clock::now()));
            if (woken.index() == 0) more = std::get<0>(woken);
        } else if (removed_bytes >= give_back.after_bytes) {
            // A large removal is over once the list has settled with nothing to remove; by
            // then the other readers of the list have let go of its older copies too.
            auto woken = co_await async::select(list.changed(), async::sleep(give_back.settle));
            if (woken.index() == 0) {
                more = std::get<0>(woken);
            } else {
                // The allocator walks each arena under its lock: not on a worker of the loop.
                auto released = co_await async::spawn_blocking(give_back.release);
                (void)released;
                removed_bytes = 0;
            }
        } else {
            more = co_await list.changed();
        }
        // Only a store that is gone closes the channel, and this task holds the store.
        if (!more) co_return;
    }
}

}  // namespace

asio::awaitable<void> auto_remove_outgoing_after(std::shared_ptr<Storage> storage,
                                                 std::chrono::steady_clock::duration delay,
                                                 GiveBack give_back) {
    return collect<OutgoingList_>(std::move(storage), delay, std::move(give_back));
}
asio::awaitable<void> auto_remove_incoming_after(std::shared_ptr<Storage> storage,
                                                 std::chrono::steady_clock::duration delay,
                                                 GiveBack give_back) {
    return collect<IncomingList_>(std::move(storage), delay, std::move(give_back));
}
asio::awaitable<void> auto_remove_texts_after(std::shared_ptr<Storage> storage,
                                              std::chrono::steady_clock::duration delay,
                                              GiveBack give_back) {
    return collect<TextList_>(std::move(storage), delay, std::move(give_back));
}

asio::awaitable<void> auto_remove_completed_outgoing_files(std::shared_ptr<Storage> storage) {
    return auto_remove_outgoing_after(std::move(storage), removal_delay);
}
asio::awaitable<void> auto_remove_completed_incoming_files(std::shared_ptr<Storage> storage) {
    return auto_remove_incoming_after(std::move(storage), removal_delay);
}
asio::awaitable<void> auto_remove_completed_text_messages(std::shared_ptr<Storage> storage) {
    return auto_remove_texts_after(std::move(storage), removal_delay);
}

}  // namespace tavirin::process
