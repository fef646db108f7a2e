#include "process/auto_remove.hpp"

#include <utility>
#include <vector>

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

template <class Record>
struct Collected {
    RecordId id;
    Record record;
};

struct OutgoingList_ {
    using Record = OutgoingFile;
    static auto subscribe(const Storage& s) { return s.subscribe_outgoing(); }
    static bool finished(const Record& r) { return transfer_finished(r); }
    static bool same(const Record& a, const Record& b) { return same_record(a, b); }
    static std::optional<Record> current(const Storage& s, RecordId id) {
        auto found = s.outgoing_by_id(id);
        if (found.empty()) return std::nullopt;
        return std::move(found.front().second);
    }
    static void remove(Storage& s, RecordId id) { s.remove_outgoing(id); }
};

struct IncomingList_ {
    using Record = IncomingFile;
    static auto subscribe(const Storage& s) { return s.subscribe_incoming(); }
    static bool finished(const Record& r) { return transfer_finished(r); }
    static bool same(const Record& a, const Record& b) { return same_record(a, b); }
    static std::optional<Record> current(const Storage& s, RecordId id) {
        auto found = s.incoming_by_id(id);
        if (found.empty()) return std::nullopt;
        return std::move(found.front().second);
    }
    static void remove(Storage& s, RecordId id) { s.remove_incoming(id); }
};

struct TextList_ {
    using Record = TextMessage;
    static auto subscribe(const Storage& s) { return s.subscribe_texts(); }
    static bool finished(const Record& r) { return text_finished(r); }
    static bool same(const Record& a, const Record& b) { return same_record(a, b); }
    static std::optional<Record> current(const Storage& s, RecordId id) {
        auto found = s.text_by_id(id);
        if (found.empty()) return std::nullopt;
        return std::move(found.front().second);
    }
    static void remove(Storage& s, RecordId id) { s.remove_text(id); }
};

// Deletes each collected record that is still there, still the same record and still
// finished. Between the check and the removal only a record that went meanwhile could be
// replaced, and a new record is never finished within that instant.
template <class L>
asio::awaitable<void> remove_later(std::shared_ptr<Storage> storage,
                                   std::vector<Collected<typename L::Record>> batch,
                                   std::chrono::steady_clock::duration delay) {
    co_await async::sleep(delay);
    for (const auto& item : batch) {
        const auto now = L::current(*storage, item.id);
        if (now && L::same(*now, item.record) && L::finished(*now)) L::remove(*storage, item.id);
    }
}

template <class L>
asio::awaitable<void> collect(std::shared_ptr<Storage> storage,
                              std::chrono::steady_clock::duration delay) {
    auto list = L::subscribe(*storage);
    for (;;) {
        std::vector<Collected<typename L::Record>> batch;
        {
            auto ref = list.borrow_and_update();
            for (const auto& [id, record] : *ref)
                if (L::finished(record)) batch.push_back({id, record});
        }
        if (!batch.empty()) {
            async::spawn(remove_later<L>(storage, std::move(batch), delay)).detach();
        }
        // Only a store that is gone closes the channel, and this task holds the store.
        const bool more = co_await list.changed();
        if (!more) co_return;
    }
}

}  // namespace

asio::awaitable<void> auto_remove_outgoing_after(std::shared_ptr<Storage> storage,
                                                 std::chrono::steady_clock::duration delay) {
    return collect<OutgoingList_>(std::move(storage), delay);
}
asio::awaitable<void> auto_remove_incoming_after(std::shared_ptr<Storage> storage,
                                                 std::chrono::steady_clock::duration delay) {
    return collect<IncomingList_>(std::move(storage), delay);
}
asio::awaitable<void> auto_remove_texts_after(std::shared_ptr<Storage> storage,
                                              std::chrono::steady_clock::duration delay) {
    return collect<TextList_>(std::move(storage), delay);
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
