#pragma once
// RecordMap: one of Storage's keyed collections (incoming transfers, outgoing transfers,
// texts): a map from record id to record behind one lock, with a change channel that holds a
// full copy of the map as a list of (id, record) pairs, in the map's iteration order, or with
// the records added since the last full copy at its end (publish_added).
//
// Every access goes through lock(), which holds the map's lock for the caller's whole
// operation; publish() copies the map into the channel while that lock is still held, so the
// channel's values follow the order of the changes. A change that is not published at once
// is noted (mark_unpublished()), so that publish_record() may write just the one changed
// record into the published list whenever that list is otherwise the map as it stands.
//
// Every record added or removed is counted in the room index (storage_room.hpp) under the map's
// lock, by the peer it names: records are added and removed only through Locked's own
// operations, and a record's peer never changes in place. Whether a record keeps its device
// (KeepsDevice) may change in place; each publication counts it again. So is its cost (`Cost`, a
// function of fields that never change in place), summed over the map: what a budget of the map
// weighs; and, for the records stored within a share of that budget, their cost summed by the
// address they came from.

#include <algorithm>
#include <asio/ip/address.hpp>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "async/watch.hpp"
#include "core/records.hpp"
#include "core/storage_room.hpp"
#include "core/text_budget.hpp"

namespace tavirin::storage {

// The id a new record takes: above every id in the map and at least `floor`, the lowest id
// not yet given out or loaded in this run. So ids only grow while the program runs: a record
// that went never leaves its id to another, and an action that names a gone record's id finds
// nothing. Stored files keep their ids; the first new id is above the largest loaded one. Only
// when no id above them is left (the last 64-bit value is taken) does it fall back to the
// smallest free id, so that no record is ever overwritten.
template <class Map>
RecordId next_record_id(const Map& map, RecordId floor = 1) {
    RecordId largest = floor == 0 ? 0 : floor - 1;
    for (const auto& [id, record] : map) largest = std::max(largest, id);
    if (largest != std::numeric_limits<RecordId>::max()) return largest + 1;
    RecordId free = 1;
    while (map.contains(free)) ++free;
    return free;
}

// No record costs anything.
struct NoCost {
    template <class R>
    std::size_t operator()(const R&) const {
        return 0;
    }
};

// What a text from a peer costs (text_budget.hpp: the window weighs a text by the same measure).
inline std::size_t incoming_text_cost(const TextMessage& text) {
    return tavirin::incoming_text_cost(text.text.str());
}

// The user's own texts cost nothing.
struct IncomingTextCost {
    std::size_t operator()(const TextMessage& text) const {
        return text.direction == Direction::Incoming ? incoming_text_cost(text) : 0;
    }
};

// What one address may hold of a budget.
struct Share {
    asio::ip::address from;
    std::size_t most = 0;
};

template <class R, class Cost = NoCost>
class RecordMap {
public:
    using Entry = std::pair<RecordId, R>;
    using List = std::vector<Entry>;
    using Map = std::unordered_map<RecordId, R>;

    class Locked {
    public:
        // For reading, and for changing fields other than the peer in place.
        Map& map() { return owner_.map_; }
        R* find(RecordId id) {
            auto it = owner_.map_.find(id);
            return it == owner_.map_.end() ? nullptr : &it->second;
        }
        // Stores the record under a new id and answers the id.
        RecordId insert_new(R record) {
            const std::size_t cost = Cost{}(record);
            return insert_costing(std::move(record), cost);
        }
        // As insert_new, unless the map's cost would then be over `budget`, or the cost of
        // the records from the share's address over its `most`: nothing then.
        std::optional<RecordId> insert_within(R record, std::size_t budget, const Share& share) {
            const std::size_t cost = Cost{}(record);
            if (owner_.cost_ + cost > budget) return std::nullopt;
            auto held = owner_.held_by_.try_emplace(share.from, 0).first;
            if (held->second + cost > share.most) {
                if (held->second == 0) owner_.held_by_.erase(held);
                return std::nullopt;
            }
            const RecordId id = insert_costing(std::move(record), cost);
            held->second += cost;
            owner_.holder_of_.emplace(id, Holder{share.from, cost});
            return id;
        }
        // Puts each pair in order under its own id; a later pair replaces an earlier one.
        void put_all(List entries) {
            std::vector<DeviceId> added;
            std::vector<DeviceId> removed;
            Keepers keepers;
            added.reserve(entries.size());
            owner_.map_.reserve(owner_.map_.size() + entries.size());
            for (Entry& entry : entries) {
                owner_.raise_floor(entry.first);
                added.push_back(entry.second.peer);
                owner_.cost_ += Cost{}(entry.second);
                auto [it, inserted] = owner_.map_.try_emplace(entry.first, std::move(entry.second));
                if (!inserted) {
                    removed.push_back(it->second.peer);
                    owner_.cost_ -= Cost{}(it->second);
                    forget_holder(entry.first);
                    forget_keeper(entry.first, it->second.peer, keepers);
                    it->second = std::move(entry.second);
                }
                recount_keeper(it->first, it->second, keepers);
            }
            owner_.room_.count_records(added, removed);
            keepers.count(owner_.room_);
        }
        // Erases the record under `id`; false when there is none.
        bool erase(RecordId id) {
            auto it = owner_.map_.find(id);
            if (it == owner_.map_.end()) return false;
            const DeviceId peer = it->second.peer;
            owner_.cost_ -= Cost{}(it->second);
            forget_holder(id);
            Keepers keepers;
            forget_keeper(id, peer, keepers);
            owner_.map_.erase(it);
            owner_.room_.count_records({}, {&peer, 1});
            keepers.count(owner_.room_);
            return true;
        }
        // Erases each listed record that `still` accepts; publishes once when any went.
        template <class Still>
        std::size_t erase_if_still(const std::vector<RecordId>& ids, const Still& still) {
            std::vector<DeviceId> removed;
            Keepers keepers;
            for (RecordId id : ids) {
                auto it = owner_.map_.find(id);
                if (it == owner_.map_.end() || !still(id, std::as_const(it->second))) continue;
                removed.push_back(it->second.peer);
                owner_.cost_ -= Cost{}(it->second);
                forget_holder(id);
                forget_keeper(id, it->second.peer, keepers);
                owner_.map_.erase(it);
            }
            if (removed.empty()) return 0;
            owner_.room_.count_records({}, removed);
            keepers.count(owner_.room_);
            publish();
            return removed.size();
        }
        List copy_of(RecordId id) {
            if (const R* record = find(id)) return List{Entry{id, *record}};
            return {};
        }
        // Copied over the published list in place: the entries and their strings keep the
        // storage they had, so that publishing a long list again allocates nothing. A list
        // that shrank to less than half of its storage is made anew, so that the storage of
        // records removed in bulk is given back.
        void publish() {
            Keepers keepers;
            for (const auto& [id, record] : owner_.map_) recount_keeper(id, record, keepers);
            keepers.count(owner_.room_);
            owner_.channel_.send_if_modified([this](List& published) {
                const std::size_t size = owner_.map_.size();
                if (size < published.capacity() / 2) {
                    published = List(owner_.map_.begin(), owner_.map_.end());
                    return true;
                }
                // A list that grows gets room for twice its length, as a push would: records
                // added one by one move the list to new storage only now and then.
                if (size > published.capacity()) {
                    published.reserve(std::max(size, 2 * published.capacity()));
                }
                published.assign(owner_.map_.begin(), owner_.map_.end());
                return true;
            });
            owner_.unpublished_ = false;
        }
        // After the record under `id` was stored by insert_new or insert_within (nothing else
        // changed): the published list gains that entry at its end, in amortised constant time
        // however many records are held.
        void publish_added(RecordId id) {
            const R* record = find(id);
            if (record == nullptr || owner_.unpublished_) return publish();
            owner_.channel_.send_if_modified([&](List& published) {
                if (published.size() + 1 == owner_.map_.size()) {
                    published.emplace_back(id, *record);
                } else {
                    published.assign(owner_.map_.begin(), owner_.map_.end());
                }
                return true;
            });
        }
        // After a change to the fields of the one record under `id` (none added or removed):
        // the published list keeps its order, and only that entry is written again.
        void publish_record(RecordId id) {
            const R* record = find(id);
            if (record == nullptr || owner_.unpublished_) return publish();
            Keepers keepers;
            recount_keeper(id, *record, keepers);
            keepers.count(owner_.room_);
            owner_.channel_.send_if_modified([&](List& published) {
                auto entry = std::find_if(published.begin(), published.end(),
                                          [id](const Entry& e) { return e.first == id; });
                if (entry == published.end()) {
                    published.assign(owner_.map_.begin(), owner_.map_.end());
                } else {
                    entry->second = *record;
                }
                return true;
            });
        }
        // The map changed and its followers are not told yet: the next publication, whichever
        // record it is for, copies the whole map.
        void mark_unpublished() { owner_.unpublished_ = true; }

    private:
        friend class RecordMap;
        explicit Locked(const RecordMap& owner) : owner_(owner), lock_(owner.mutex_) {}

        // The record under `id` goes: its address holds its cost no more.
        void forget_holder(RecordId id) {
            auto holder = owner_.holder_of_.find(id);
            if (holder == owner_.holder_of_.end()) return;
            auto held = owner_.held_by_.find(holder->second.from);
            held->second -= holder->second.cost;
            if (held->second == 0) owner_.held_by_.erase(held);
            owner_.holder_of_.erase(holder);
        }
        RecordId insert_costing(R record, std::size_t cost) {
            // Every id held is below the floor, or the last 64-bit value: only then is a
            // search needed.
            const RecordId id = owner_.floor_ != std::numeric_limits<RecordId>::max() &&
                                        !owner_.map_.contains(std::numeric_limits<RecordId>::max())
                                    ? owner_.floor_
                                    : next_record_id(owner_.map_, owner_.floor_);
            owner_.raise_floor(id);
            const DeviceId peer = record.peer;
            owner_.cost_ += cost;
            auto it = owner_.map_.emplace(id, std::move(record)).first;
            owner_.room_.count_records({&peer, 1}, {});
            Keepers keepers;
            recount_keeper(id, it->second, keepers);
            keepers.count(owner_.room_);
            return id;
        }
        // The changes to the records that keep their device, told to the room index at once.
        struct Keepers {
            std::vector<DeviceId> added;
            std::vector<DeviceId> removed;
            void count(RoomIndex& room) const {
                if (!added.empty() || !removed.empty()) room.count_keepers(added, removed);
            }
        };
        // The record under `id` keeps its device now, or not, whatever it did before.
        void recount_keeper(RecordId id, const R& record, Keepers& keepers) {
            const bool keeps = KeepsDevice<R>{}(record);
            if (keeps == owner_.keepers_.contains(id)) return;
            if (keeps) {
                owner_.keepers_.insert(id);
                keepers.added.push_back(record.peer);
            } else {
                forget_keeper(id, record.peer, keepers);
            }
        }
        void forget_keeper(RecordId id, DeviceId peer, Keepers& keepers) {
            if (owner_.keepers_.erase(id) != 0) keepers.removed.push_back(peer);
        }
        const RecordMap& owner_;
        std::unique_lock<std::mutex> lock_;
    };

    explicit RecordMap(RoomIndex& room) : room_(room), channel_(List{}) {}
    RecordMap(const RecordMap&) = delete;
    RecordMap& operator=(const RecordMap&) = delete;

    // Also for reading: the map is only ever touched under its lock.
    Locked lock() const { return Locked(*this); }
    typename async::Watch<List>::Receiver subscribe() const { return channel_.subscribe(); }

private:
    // No id up to `id` is given out again in this run.
    void raise_floor(RecordId id) const {
        if (id != std::numeric_limits<RecordId>::max()) floor_ = std::max(floor_, id + 1);
    }

    RoomIndex& room_;
    // Mutable so that lookups of a const Storage can lock too; changes go through Locked.
    mutable std::mutex mutex_;
    mutable Map map_;
    mutable bool unpublished_ = false;
    // The lowest id that no record of this run had (next_record_id).
    mutable RecordId floor_ = 1;
    mutable std::size_t cost_ = 0;
    // The records stored within a share: where each came from, and what each address holds.
    struct Holder {
        asio::ip::address from;
        std::size_t cost = 0;
    };
    mutable std::unordered_map<RecordId, Holder> holder_of_;
    mutable std::map<asio::ip::address, std::size_t> held_by_;
    // The records that keep their device, as last counted in the room index.
    mutable std::unordered_set<RecordId> keepers_;
    mutable async::Watch<List> channel_;
};

}  // namespace tavirin::storage
