#pragma once
// RoomIndex: what the choice of the entry that makes room in a full list (known devices, peers)
// needs, kept up to date as the lists and the records change. A flood of made-up ids makes room
// once per id while the list's lock is held, so the choice must not read every record and
// entry: here it costs a few steps in ordered maps, whatever the number of either.
//
// The rule is oldest_of_largest_holder's (largest_holder.hpp) over the entries that no record
// keeps (removable): the oldest of the address that holds the most of them; between addresses
// that hold equally many, the one whose oldest removable entry is the oldest. Any transfer or
// text record keeps a peer. A known device is kept only by the records a host cannot make up
// without sending bytes (KeepsDevice): a device whose only records are incoming files without a
// received byte, and with no bytes landing, counts as made up, and goes with such records.
// Age is the order of `seen` (0: not seen since the start), then the list order.
//
// The index holds a copy of what the rule reads of each entry: its id, address and age. It
// knows an entry by its order number, which its list hands out increasing and keeps for the
// entry's life, so that order numbers follow the list order. Its lock is the innermost of
// Storage's: the record maps tell it of every record added or removed under their own lock, the
// lists of every entry added, changed or removed under theirs, and it calls out to nothing.

#include <asio/ip/address.hpp>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "core/records.hpp"

namespace tavirin::storage {

// Whether a record keeps its known device: an incoming file only once it received a byte or
// was completed here, or while an attempt of it works on its partial file under the name's claim
// (Progress, then Stopping until it leaves the record Paused with its count): its count is saved
// only about once a second, and a record pushed out meanwhile would leave its bytes to nobody.
// Every other record always.
template <class R>
struct KeepsDevice {
    bool operator()(const R&) const { return true; }
};
template <>
struct KeepsDevice<IncomingFile> {
    bool operator()(const IncomingFile& record) const {
        return record.transferred > 0 || record.committed.has_value() ||
               record.status == TransferState::Progress || record.status == TransferState::Stopping;
    }
};

// The entries of one list, as the rule sees them.
class RoomList {
public:
    // An entry new to the index; `removable` when no record names its id.
    void add(std::uint64_t order, DeviceId id, const asio::ip::address& address, std::uint64_t seen,
             bool removable);
    // The entry goes from the index; an unknown order changes nothing.
    void remove(std::uint64_t order);
    // The entries with that id become removable, or stop being so.
    void set_removable(DeviceId id, bool removable);
    // The order of the entry that makes room; none when no entry is removable.
    std::optional<std::uint64_t> oldest_of_largest_holder() const;

private:
    struct Age {
        std::uint64_t seen = 0;
        std::uint64_t order = 0;
        friend auto operator<=>(const Age&, const Age&) = default;
    };
    struct Entry {
        DeviceId id = 0;
        asio::ip::address address;
        std::uint64_t seen = 0;
        bool removable = false;
    };
    // An address in the ranking: the one that holds more removable entries comes first, then the
    // one whose oldest removable entry is older (ages are unique, so no two ranks are equal).
    struct Rank {
        std::size_t held = 0;
        Age oldest;
        friend bool operator<(const Rank& a, const Rank& b) {
            if (a.held != b.held) return a.held > b.held;
            return a.oldest < b.oldest;
        }
    };
    // The removable entries of one address, oldest first.
    using Held = std::set<Age>;

    void hold(const Entry& entry, std::uint64_t order);
    void release(const Entry& entry, std::uint64_t order);
    void unrank(const Held& held);
    void rank(const asio::ip::address& address, const Held& held);

    std::map<std::uint64_t, Entry> entries_;
    std::multimap<DeviceId, std::uint64_t> orders_by_id_;
    std::map<asio::ip::address, Held> held_;
    std::map<Rank, asio::ip::address> ranking_;
};

// The place of `order` in a list's order numbers, which increase along the list. The index and
// the list always hold the same entries: an order that is not there stops the program.
std::size_t place_of_order(const std::vector<std::uint64_t>& orders, std::uint64_t order);

class RoomIndex {
public:
    enum class List { Devices, Peers };

    // Records added and removed, each named by its peer. Under the record map's lock.
    void count_records(std::span<const DeviceId> added, std::span<const DeviceId> removed);
    // The same for the records that keep their device (KeepsDevice): added when a record
    // becomes one, removed when it stops being one or goes.
    void count_keepers(std::span<const DeviceId> added, std::span<const DeviceId> removed);

    // Under the list's own lock. `seen` is 0 for peers, whose age is their list order alone.
    void add(List list, std::uint64_t order, DeviceId id, const asio::ip::address& address,
             std::uint64_t seen = 0);
    void remove(List list, std::uint64_t order);
    // Id, address or age of a listed entry changed.
    void change(List list, std::uint64_t order, DeviceId id, const asio::ip::address& address,
                std::uint64_t seen = 0);
    // The order of the entry that makes room, gone from the index; the list removes it. None
    // when every entry is named by a record.
    std::optional<std::uint64_t> take_room(List list);

private:
    RoomList& of(List list) { return list == List::Devices ? devices_ : peers_; }
    bool kept(List list, DeviceId id) const {
        return list == List::Devices ? keepers_.contains(id) : records_.contains(id);
    }

    std::mutex mutex_;
    // The number of records that name each id; ids without records are absent.
    std::map<DeviceId, std::size_t> records_;
    // The same for the records that keep their device.
    std::map<DeviceId, std::size_t> keepers_;
    RoomList devices_;
    RoomList peers_;
};

}  // namespace tavirin::storage
