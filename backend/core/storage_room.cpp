/*
 * Picks which list entry goes when a full list needs room: addresses are ranked by how many
 * removable entries they hold, and the first-ranked one gives up its oldest. Counts per device id
 * decide which entries are removable; the others stay out of the ranking. RoomIndex takes its
 * mutex and hands the work to a RoomList, which takes no lock itself. Callers name entries by
 * order number, which still holds when positions in their own lists shift.
 */
#include "core/storage_room.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace tavirin::storage {

// The orders must ascend, because the search is binary: in {3, 5, 9}, order 5 gives index 1, while
// 6 stops at 9 and aborts.
std::size_t place_of_order(const std::vector<std::uint64_t>& orders, std::uint64_t order) {
    const auto at = std::lower_bound(orders.begin(), orders.end(), order);
    if (at == orders.end() || *at != order) {
        std::fputs("assertion failed: the room index names an entry of its list\n", stderr);
        std::abort();
    }
    return static_cast<std::size_t>(at - orders.begin());
}

void RoomList::add(std::uint64_t order, DeviceId id, const asio::ip::address& address,
                   std::uint64_t seen, bool removable) {
    auto [it, added] = entries_.try_emplace(order, Entry{id, address, seen, removable});
    if (!added) return;
    orders_by_id_.emplace(id, order);
    if (removable) hold(it->second, order);
}

void RoomList::remove(std::uint64_t order) {
    auto it = entries_.find(order);
    // take_room has already dropped the order it answers, so the caller's own removal of that
    // entry ends here.
    if (it == entries_.end()) return;
    const Entry& entry = it->second;
    if (entry.removable) release(entry, order);
    auto [first, last] = orders_by_id_.equal_range(entry.id);
    for (auto by_id = first; by_id != last; ++by_id) {
        if (by_id->second == order) {
            orders_by_id_.erase(by_id);
            break;
        }
    }
    // Erased last, because entry refers into this node.
    entries_.erase(it);
}

void RoomList::set_removable(DeviceId id, bool removable) {
    auto [first, last] = orders_by_id_.equal_range(id);
    for (auto by_id = first; by_id != last; ++by_id) {
        Entry& entry = entries_.at(by_id->second);
        if (entry.removable == removable) continue;
        entry.removable = removable;
        if (removable)
            hold(entry, by_id->second);
        else
            release(entry, by_id->second);
    }
}

std::optional<std::uint64_t> RoomList::oldest_of_largest_holder() const {
    if (ranking_.empty()) return std::nullopt;
    return ranking_.begin()->first.oldest.order;
}

void RoomList::hold(const Entry& entry, std::uint64_t order) {
    Held& held = held_[entry.address];
    // A rank's key is the set's size and oldest age, so it must go before the set changes: a third
    // entry turns size 2 into 3, and the old key could no longer be rebuilt to erase it.
    unrank(held);
    held.insert(Age{entry.seen, order});
    rank(entry.address, held);
}

void RoomList::release(const Entry& entry, std::uint64_t order) {
    auto it = held_.find(entry.address);
    if (it == held_.end()) return;
    unrank(it->second);
    it->second.erase(Age{entry.seen, order});
    if (it->second.empty()) {
        held_.erase(it);
    } else {
        rank(entry.address, it->second);
    }
}

void RoomList::unrank(const Held& held) {
    if (!held.empty()) ranking_.erase(Rank{held.size(), *held.begin()});
}

void RoomList::rank(const asio::ip::address& address, const Held& held) {
    if (!held.empty()) ranking_.emplace(Rank{held.size(), *held.begin()}, address);
}

namespace {

// Counts the records per id; an entry of `list` is removable while its id has none.
void count(std::map<DeviceId, std::size_t>& counts, RoomList& list, std::span<const DeviceId> added,
           std::span<const DeviceId> removed) {
    // Additions come first. A batch that stores a record for A and then replaces it with one for B
    // adds A and B and removes A. In the other order, an A without a count would have its removal
    // skipped, and its entries would stay unremovable.
    for (DeviceId id : added) {
        if (++counts[id] == 1) list.set_removable(id, false);
    }
    for (DeviceId id : removed) {
        auto it = counts.find(id);
        if (it == counts.end() || --it->second != 0) continue;
        counts.erase(it);
        list.set_removable(id, true);
    }
}

}  // namespace

void RoomIndex::count_records(std::span<const DeviceId> added, std::span<const DeviceId> removed) {
    std::lock_guard lock(mutex_);
    count(records_, peers_, added, removed);
}

void RoomIndex::count_keepers(std::span<const DeviceId> added, std::span<const DeviceId> removed) {
    std::lock_guard lock(mutex_);
    count(keepers_, devices_, added, removed);
}

void RoomIndex::add(List list, std::uint64_t order, DeviceId id, const asio::ip::address& address,
                    std::uint64_t seen) {
    std::lock_guard lock(mutex_);
    of(list).add(order, id, address, seen, !kept(list, id));
}

void RoomIndex::remove(List list, std::uint64_t order) {
    std::lock_guard lock(mutex_);
    of(list).remove(order);
}

void RoomIndex::change(List list, std::uint64_t order, DeviceId id,
                       const asio::ip::address& address, std::uint64_t seen) {
    std::lock_guard lock(mutex_);
    // Added anew rather than edited, since another address means another rank and another id may
    // be kept where the old one was not.
    of(list).remove(order);
    of(list).add(order, id, address, seen, !kept(list, id));
}

std::optional<std::uint64_t> RoomIndex::take_room(List list) {
    std::lock_guard lock(mutex_);
    const auto order = of(list).oldest_of_largest_holder();
    if (order) of(list).remove(*order);
    return order;
}

}  // namespace tavirin::storage
