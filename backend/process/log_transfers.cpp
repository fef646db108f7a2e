// The transfer lists in the log after each change: for diagnosis only, so nothing is read or
// formatted unless trace lines are written. Each line shows what changed since the last one
// (records new or different, then the ids that went), never the whole list again: a peer that
// offers thousands of files must not make every change cost a line of the whole list.
#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "core/records_debug.hpp"
#include "core/storage.hpp"
#include "net/log.hpp"
#include "process/log_target.hpp"
#include "process/tasks.hpp"

namespace tavirin::process {
namespace {

template <class Record>
struct ListChange {
    std::vector<std::pair<RecordId, Record>> changed;
    std::vector<RecordId> removed;
};

// What differs between `shown` (what the log has shown) and `list`; `shown` becomes the list.
// Only records that changed are copied.
template <class Record>
ListChange<Record> take_change(std::unordered_map<RecordId, Record>& shown,
                               const std::vector<std::pair<RecordId, Record>>& list) {
    ListChange<Record> change;
    for (const auto& [id, record] : list) {
        auto it = shown.find(id);
        if (it != shown.end() && it->second == record) continue;
        change.changed.emplace_back(id, record);
        shown.insert_or_assign(id, record);
    }
    if (shown.size() != list.size()) {
        std::unordered_set<RecordId> present;
        present.reserve(list.size());
        for (const auto& entry : list) present.insert(entry.first);
        for (auto it = shown.begin(); it != shown.end();) {
            if (present.contains(it->first)) {
                ++it;
                continue;
            }
            change.removed.push_back(it->first);
            it = shown.erase(it);
        }
        std::sort(change.removed.begin(), change.removed.end());
    }
    return change;
}

template <class List>
asio::awaitable<void> log_list(typename async::Watch<List>::Receiver list, const char* prefix) {
    using Record = typename List::value_type::second_type;
    auto log = net::logger(process_log_target);
    std::unordered_map<RecordId, Record> shown;
    bool first = true;
    for (;;) {
        if (log->should_log(spdlog::level::trace)) {
            ListChange<Record> change;
            {
                auto ref = list.borrow_and_update();
                change = take_change(shown, *ref);
            }
            // The first line shows the list as it starts, also when it is empty.
            if (first || !change.changed.empty())
                log->trace("[{}] {}", prefix, debug_string(change.changed));
            if (!change.removed.empty())
                log->trace("[{}] removed [{}]", prefix, fmt::join(change.removed, ", "));
            first = false;
        } else {
            // Nothing shown while the lines are off: the next line starts from the whole list.
            shown.clear();
            first = true;
            list.mark_unchanged();
        }
        bool more = co_await list.changed();
        if (!more) co_return;
    }
}

}  // namespace

asio::awaitable<void> log_incoming_files(std::shared_ptr<Storage> storage) {
    co_await log_list<IncomingList>(storage->subscribe_incoming(), "log_incoming_files");
}

asio::awaitable<void> log_outgoing_files(std::shared_ptr<Storage> storage) {
    co_await log_list<OutgoingList>(storage->subscribe_outgoing(), "log_outgoing_files");
}

}  // namespace tavirin::process
