// Making room in the full lists of peers and known devices. Storage keeps what the choice needs
// up to date as records and entries come and go, and as incoming files receive bytes; a random
// run of every kind of change must leave each newcomer past the bound pushing out exactly the
// entry that a plain scan of every record and entry picks.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "backend/core/fake_api2_link.hpp"
#include "backend/core/storage_fixture.hpp"

namespace tavirin::testing_storage {
namespace {

// An entry of either list as the rule reads it.
struct RoomEntry {
    DeviceId id = 0;
    asio::ip::address address;
    std::uint64_t seen = 0;  // 0 for peers: their age is their list order

    friend bool operator==(const RoomEntry&, const RoomEntry&) = default;
};

// The plain scan: among the entries that no record keeps, the oldest (least recently seen, then
// first in the list) of the address that holds the most. The entry's place in the list, or none
// when every entry is named.
std::optional<std::size_t> scanned_room(const std::vector<RoomEntry>& list,
                                        const std::set<DeviceId>& named) {
    std::vector<std::size_t> by_age(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) by_age[i] = i;
    std::stable_sort(by_age.begin(), by_age.end(),
                     [&](std::size_t a, std::size_t b) { return list[a].seen < list[b].seen; });
    std::map<asio::ip::address, std::size_t> held;
    std::size_t most = 0;
    for (const RoomEntry& entry : list) {
        if (!named.contains(entry.id)) most = std::max(most, ++held[entry.address]);
    }
    for (std::size_t i : by_age) {
        if (!named.contains(list[i].id) && held[list[i].address] == most) return i;
    }
    return std::nullopt;
}

class StorageRoom : public ::testing::Test {
protected:
    static constexpr std::size_t cap = 10;
    static constexpr std::size_t id_pool = 30;  // the ids records and entries are drawn from

    StorageRoom() { storage.set_api2_link(std::make_shared<fakes::FakeApi2Link>()); }

    std::vector<RoomEntry> peers() const {
        std::vector<RoomEntry> list;
        for (const Peer& peer : storage_peers_snapshot(storage)) list.push_back({peer.id, peer.ip});
        return list;
    }
    std::vector<RoomEntry> devices() const {
        std::vector<RoomEntry> list;
        for (const KnownDevice& device : storage.subscribe_devices().get())
            list.push_back({device.id, device.address, device.seen});
        return list;
    }
    // The ids that the stored transfers and texts keep, read from what Storage published: any
    // record keeps a peer; a known device is kept by no incoming file without a received byte,
    // unless its bytes are landing.
    enum class Kept { Peers, Devices };
    std::set<DeviceId> named(Kept list) const {
        std::set<DeviceId> ids;
        for (const auto& [id, record] : storage.subscribe_incoming().get()) {
            const bool receiving = record.status == TransferState::Progress ||
                                   record.status == TransferState::Stopping;
            if (list == Kept::Peers || record.transferred > 0 || record.committed || receiving)
                ids.insert(record.peer);
        }
        for (const auto& [id, record] : storage.subscribe_outgoing().get()) ids.insert(record.peer);
        for (const auto& [id, text] : storage.subscribe_texts().get()) ids.insert(text.peer);
        return ids;
    }

    std::size_t below(std::size_t n) {
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
    }
    DeviceId any_id() { return DeviceId{1 + below(id_pool)}; }
    asio::ip::address any_address() { return addresses[below(std::size(addresses))]; }
    template <class List>
    RecordId any_record_of(const List& list) {
        return list.empty() ? RecordId{999} : list[below(list.size())].first;
    }

    // The list after a newcomer past the bound: `before` without the scanned entry, then the
    // newcomer; `before` itself when nothing may go.
    static std::vector<RoomEntry> expected_after(std::vector<RoomEntry> before,
                                                 const std::optional<std::size_t>& gone,
                                                 const RoomEntry& newcomer) {
        if (!gone) return before;
        before.erase(before.begin() + static_cast<std::ptrdiff_t>(*gone));
        before.push_back(newcomer);
        return before;
    }

    // A Hello of a peer that may be new; past the bound it checks the choice.
    void hello() {
        const Peer newcomer{below(4) == 0 ? next_fresh++ : any_id(), "peer", any_address()};
        const auto before = peers();
        const bool listed = std::any_of(before.begin(), before.end(),
                                        [&](const RoomEntry& e) { return e.id == newcomer.id; });
        const auto gone = scanned_room(before, named(Kept::Peers));
        const auto added = storage.add_peer_if_unknown(newcomer);
        if (listed || before.size() < cap) return;
        ++choices;
        EXPECT_EQ(added.outcome, gone ? PeerAddition::Outcome::Added : PeerAddition::Outcome::Full);
        EXPECT_EQ(peers(), expected_after(before, gone, {newcomer.id, newcomer.ip}));
    }

    // A greeting of a device that may be new, through a held place now and then; past the bound
    // it checks the choice.
    void greet() {
        const DeviceId id = below(4) == 0 ? next_fresh++ : any_id();
        const asio::ip::address from = any_address();
        const auto before = devices();
        const bool known = std::any_of(before.begin(), before.end(),
                                       [&](const RoomEntry& e) { return e.id == id; });
        const auto gone = scanned_room(before, named(Kept::Devices));
        DevicePlace place;
        if (below(3) == 0) {
            auto held = storage.hold_device_place(id);
            if (!known && before.size() >= cap) {
                ++choices;
                EXPECT_EQ(held.ok(), gone.has_value());
            }
            if (!held) return;
            place = std::move(*held);
        }
        const auto attached =
            storage.attach_connection(id, "device", {Stream{}, from}, std::move(place));
        if (known || before.size() < cap) return;
        ++choices;
        EXPECT_EQ(attached.ok(), gone.has_value());
        auto after = devices();
        if (gone) {
            ASSERT_FALSE(after.empty());
            EXPECT_EQ(after.back().id, id);
            EXPECT_EQ(after.back().address, from);
            after.back().seen = 0;
        }
        EXPECT_EQ(after, expected_after(before, gone, {id, from, 0}));
        // The device that went took its incoming files without a received byte with it.
        if (gone && before[*gone].id != id) {
            for (const auto& [rid, record] : storage.subscribe_incoming().get()) {
                EXPECT_FALSE(record.peer == before[*gone].id && record.transferred == 0 &&
                             !record.committed)
                    << "a record without bytes of the device that went stays";
            }
        }
    }

    // An incoming file receives bytes, or its count goes back to none (a partial file that
    // could not match starts again).
    void count_bytes() {
        const auto incoming = storage.subscribe_incoming().get();
        if (incoming.empty()) return;
        const RecordId id = any_record_of(incoming);
        (void)storage.set_incoming_state(id, TransferState::Progress);
        const auto now = storage.incoming_by_id(id);
        if (now.empty()) return;
        (void)storage.set_incoming_transferred_if_same(id, now.front().second,
                                                       below(2) == 0 ? 0 : 1 + below(100));
        (void)storage.set_incoming_state(id, TransferState::Paused);
    }

    void change_a_peer() {
        const auto list = storage_peers_snapshot(storage);
        if (list.empty()) return;
        // The first entry of its id: the one that a change by id finds.
        const DeviceId id = list[below(list.size())].id;
        Peer expected =
            *std::find_if(list.begin(), list.end(), [&](const Peer& p) { return p.id == id; });
        Peer replacement{below(3) == 0 ? any_id() : expected.id, "renamed", any_address()};
        switch (below(3)) {
            case 0:
                EXPECT_TRUE(storage.update_peer(expected, replacement));
                break;
            case 1:
                EXPECT_TRUE(storage.remove_peer(expected));
                break;
            default:
                EXPECT_TRUE(storage.remove_peer_by_ip(expected.ip));
        }
    }

    void add_a_record() {
        const DeviceId peer = any_id();
        const std::string name = "f" + std::to_string(next_name++);
        switch (below(3)) {
            case 0:
                storage.add_text(text_message(peer, "hi"));
                break;
            case 1:
                storage.get_or_insert_incoming(incoming_file(peer, name));
                break;
            default:
                storage.add_outgoing(outgoing_file(peer, below(2) ? name : "same.bin"));
        }
    }

    void remove_records() {
        const auto incoming = storage.subscribe_incoming().get();
        const auto outgoing = storage.subscribe_outgoing().get();
        const auto texts = storage.subscribe_texts().get();
        const auto odd = [](RecordId id, const auto&) { return id % 2 == 1; };
        switch (below(4)) {
            case 0:
                storage.remove_incoming(any_record_of(incoming));
                break;
            case 1:
                storage.remove_outgoing(any_record_of(outgoing));
                break;
            case 2:
                storage.remove_text(any_record_of(texts));
                break;
            default: {
                // In bulk: each map's listed ids that the check still accepts.
                std::vector<RecordId> ids;
                for (int i = 0; i < 4; ++i) ids.push_back(any_record_of(texts));
                storage.remove_texts_if(ids, odd);
                ids.clear();
                for (int i = 0; i < 4; ++i) ids.push_back(any_record_of(incoming));
                storage.remove_incoming_if(ids, odd);
                ids.clear();
                for (int i = 0; i < 4; ++i) ids.push_back(any_record_of(outgoing));
                storage.remove_outgoing_if(ids, odd);
            }
        }
    }

    // Records loaded as from the user data, some under ids in use: they replace those records,
    // which may name another device.
    void load_records() {
        const auto texts = storage.subscribe_texts().get();
        const auto incoming = storage.subscribe_incoming().get();
        const auto outgoing = storage.subscribe_outgoing().get();
        TextList more_texts{{any_record_of(texts), text_message(any_id(), "again")},
                            {100 + below(20), text_message(any_id(), "loaded")}};
        IncomingFile with_bytes = incoming_file(any_id(), "in");
        with_bytes.transferred = below(2);
        IncomingList more_incoming{{any_record_of(incoming), incoming_file(any_id(), "in")},
                                   {100 + below(20), with_bytes}};
        OutgoingList more_outgoing{{any_record_of(outgoing), outgoing_file(any_id(), "out")},
                                   {100 + below(20), outgoing_file(any_id(), "out")}};
        storage.restore_texts(std::move(more_texts));
        storage.restore_incoming(std::move(more_incoming));
        storage.restore_outgoing(std::move(more_outgoing));
    }

    const asio::ip::address addresses[4] = {
        asio::ip::make_address("192.0.2.7"), asio::ip::make_address("192.0.2.66"),
        asio::ip::make_address("192.0.2.67"), asio::ip::make_address("::ffff:192.0.2.7")};
    std::mt19937 random;
    DeviceId next_fresh = 1000;
    std::size_t next_name = 0;
    std::size_t choices = 0;  // newcomers past the bound whose outcome was checked
    async::Signal terminate;
    Storage storage{terminate, std::make_shared<fakes::FakeOs>(),
                    StorageLimits{.max_peers = cap, .max_known_devices = cap}};
};

// Incoming files without a received byte keep no known device, whatever their number: past the
// bound the oldest such device of the address holding the most goes, with those records. A
// received byte, a completed file, a receive whose bytes are landing (its count not saved yet), a
// text or an outgoing file keeps its device.
TEST_F(StorageRoom, IncomingFilesWithoutBytesKeepNoKnownDevice) {
    const asio::ip::address flood = addresses[0];
    const asio::ip::address other = addresses[1];
    struct Kept {
        const char* what;
        std::function<void(DeviceId)> give;
    };
    const Kept kept[] = {
        {"a received byte",
         [&](DeviceId id) {
             IncomingFile file = incoming_file(id, "bytes");
             file.transferred = 1;
             storage.restore_incoming(IncomingList{{RecordId{1000 * id}, file}});
         }},
        {"a completed file",
         [&](DeviceId id) {
             IncomingFile file = incoming_file(id, "done");
             file.committed = FileIdentity{};
             storage.restore_incoming(IncomingList{{RecordId{1000 * id}, file}});
         }},
        // Its first count is saved only a second after its bytes began to land.
        {"a receive in progress",
         [&](DeviceId id) {
             storage.restore_incoming(IncomingList{
                 {RecordId{1000 * id}, incoming_file(id, "landing", TransferState::Progress)}});
         }},
        {"a receive stopping",
         [&](DeviceId id) {
             storage.restore_incoming(IncomingList{
                 {RecordId{1000 * id}, incoming_file(id, "landing", TransferState::Stopping)}});
         }},
        {"a text", [&](DeviceId id) { storage.add_text(text_message(id, "hi")); }},
        {"an outgoing file", [&](DeviceId id) { storage.add_outgoing(outgoing_file(id, "o")); }},
    };
    // Every device of the flooding address holds offers without bytes; a few hold more.
    DeviceId next = 1;
    for (const Kept& k : kept) {
        ASSERT_TRUE(storage.attach_connection(next, "kept", {Stream{}, flood}));
        k.give(next);
        storage.get_or_insert_incoming(incoming_file(next, "nothing"));
        ++next;
    }
    while (next <= cap) {
        ASSERT_TRUE(storage.attach_connection(next, "made up", {Stream{}, flood}));
        for (int i = 0; i < 3; ++i)
            storage.get_or_insert_incoming(incoming_file(next, "empty" + std::to_string(i)));
        ++next;
    }
    // A new device of the same address, then one of another, each push out the oldest made-up
    // one, and its records go with it.
    for (const auto& [id, from] : {std::pair{DeviceId{100}, flood}, {DeviceId{101}, other}}) {
        const DeviceId oldest = storage.subscribe_devices().get()[std::size(kept)].id;
        EXPECT_TRUE(storage.attach_connection(id, "newcomer", {Stream{}, from}));
        EXPECT_FALSE(storage.device_by_id(oldest));
        for (const auto& [rid, record] : storage.subscribe_incoming().get())
            EXPECT_NE(record.peer, oldest);
    }
    for (DeviceId id = 1; id <= std::size(kept); ++id) {
        SCOPED_TRACE(kept[static_cast<std::size_t>(id - 1)].what);
        EXPECT_TRUE(storage.device_by_id(id));
    }
    // A kept device's own record without bytes stays with it.
    std::size_t nothing = 0;
    for (const auto& [rid, record] : storage.subscribe_incoming().get())
        nothing += record.name == "nothing";
    EXPECT_EQ(nothing, std::size(kept));
}

TEST_F(StorageRoom, ARandomRunOfChangesMakesRoomAsTheScanOfEveryRecordAndEntry) {
    // Devices of an earlier run: not seen since the start, at no address yet.
    storage.restore_devices({{1, "stored"}, {2, "stored"}, {3, "stored"}, {4, "stored"}});
    for (int step = 0; step < 4'000 && !HasFailure(); ++step) {
        SCOPED_TRACE(step);
        switch (below(13)) {
            case 0:
            case 1:
            case 2:
                hello();
                break;
            case 3:
            case 4:
            case 5:
                greet();
                break;
            case 6:
                change_a_peer();
                break;
            case 7:
                add_a_record();
                break;
            case 8:
            case 9:
                // Records pile up for a while, then go: the run sees both full and free lists.
                if ((step / 400) % 2 == 0)
                    add_a_record();
                else
                    remove_records();
                break;
            case 10:
                remove_records();
                break;
            case 11:
                count_bytes();
                break;
            default:
                load_records();
        }
    }
    // Enough of the run happened at the bound, with and without room to make.
    EXPECT_GT(choices, 1'000u);
}

}  // namespace
}  // namespace tavirin::testing_storage
