// The peer list of the gRPC peer service: conditional changes, removal by address, the url.
#include <gtest/gtest.h>

#include "backend/core/storage_fixture.hpp"
#include "core/device_name.hpp"

namespace tavirin::testing_storage {
namespace {

const asio::ip::address v4 = asio::ip::make_address("192.0.2.7");
const asio::ip::address v6 = asio::ip::make_address("::ffff:192.0.2.7");

class StoragePeersTest : public StorageTest {
protected:
    Storage::Subscriber<std::vector<Peer>> peers = storage.subscribe_peers();
};

TEST_F(StoragePeersTest, AddKeepsOrderAndRefusesAKnownId) {
    EXPECT_TRUE(storage.add_peer_if_unknown({1, "one", v4}));
    EXPECT_TRUE(storage.add_peer_if_unknown({2, "two", v6}));
    EXPECT_FALSE(storage.add_peer_if_unknown({1, "one again", v6}));
    EXPECT_EQ(storage_peers_snapshot(storage), (std::vector<Peer>{{1, "one", v4}, {2, "two", v6}}));
    EXPECT_EQ(peers.get(), storage_peers_snapshot(storage));
    EXPECT_EQ(storage.peer_by_id(2), (Peer{2, "two", v6}));
    EXPECT_EQ(storage.peer_by_ip(v4), (Peer{1, "one", v4}));
    EXPECT_EQ(storage.peers_with_ip(v6).size(), 1u);
    EXPECT_TRUE(storage_peer_lookup(storage, v6));
    EXPECT_FALSE(storage.peer_by_id(3));
}

TEST_F(StoragePeersTest, UpdateIsACompareAndExchange) {
    ASSERT_TRUE(storage.add_peer_if_unknown({1, "one", v4}));
    took_change(peers);

    Peer expected{1, "one", v4};
    Peer replacement{1, "uno", v4};
    EXPECT_TRUE(storage.update_peer(expected, replacement));
    EXPECT_EQ(replacement, (Peer{1, "one", v4})) << "the replaced entry comes back";
    EXPECT_EQ(storage.peer_by_id(1), (Peer{1, "uno", v4}));
    EXPECT_TRUE(took_change(peers));

    // Decided on an older copy: nothing changes, the caller learns the current entry.
    Peer stale{1, "one", v6};
    Peer again{1, "eins", v6};
    EXPECT_FALSE(storage.update_peer(stale, again));
    EXPECT_EQ(stale, (Peer{1, "uno", v4}));
    EXPECT_EQ(storage.peer_by_id(1), (Peer{1, "uno", v4}));
    EXPECT_FALSE(took_change(peers));

    Peer unknown{5, "five", v4};
    Peer other{5, "fuenf", v4};
    EXPECT_FALSE(storage.update_peer(unknown, other));
    EXPECT_EQ(unknown, (Peer{5, "five", v4})) << "left as it was";
}

TEST_F(StoragePeersTest, RemoveComparesFirst) {
    ASSERT_TRUE(storage.add_peer_if_unknown({1, "one", v4}));
    ASSERT_TRUE(storage.add_peer_if_unknown({2, "two", v4}));
    Peer stale{1, "renamed", v4};
    EXPECT_FALSE(storage.remove_peer(stale));
    EXPECT_EQ(stale.name, "one");
    EXPECT_TRUE(storage.remove_peer(stale));
    EXPECT_EQ(storage_peers_snapshot(storage), (std::vector<Peer>{{2, "two", v4}}));
    Peer gone{9, "nine", v4};
    EXPECT_FALSE(storage.remove_peer(gone));
}

TEST_F(StoragePeersTest, RemoveByIpMatchesFamilyAndBytes) {
    ASSERT_TRUE(storage.add_peer_if_unknown({1, "mapped", v6}));
    took_change(peers);
    // The IPv6 address holds the same four bytes, but is not the same address.
    EXPECT_FALSE(storage.remove_peer_by_ip(v4));
    EXPECT_FALSE(took_change(peers));
    ASSERT_TRUE(storage.add_peer_if_unknown({2, "first", v4}));
    ASSERT_TRUE(storage.add_peer_if_unknown({3, "second", v4}));
    EXPECT_EQ(storage.remove_peer_by_ip(v4), (Peer{2, "first", v4}));
    EXPECT_TRUE(took_change(peers));
    EXPECT_EQ(storage_peers_snapshot(storage),
              (std::vector<Peer>{{1, "mapped", v6}, {3, "second", v4}}));
}

// The list at its cap, with a small cap; `flooder` is the address of a host that says Hello with
// ids it makes up.
class StoragePeerCap : public ::testing::Test {
protected:
    static constexpr std::size_t cap = 8;
    const asio::ip::address flooder = asio::ip::make_address("192.0.2.66");

    std::vector<DeviceId> listed_ids() {
        std::vector<DeviceId> ids;
        for (const Peer& peer : storage_peers_snapshot(storage)) ids.push_back(peer.id);
        return ids;
    }

    async::Signal terminate;
    Storage storage{terminate, std::make_shared<fakes::FakeOs>(), StorageLimits{.max_peers = cap}};
    Storage::Subscriber<std::vector<Peer>> peers = storage.subscribe_peers();
};

// Past the cap a newcomer takes the place of the oldest peer of the address that holds the most,
// from whichever address it comes; peers with transfers or texts keep theirs.
TEST_F(StoragePeerCap, ANewcomerTakesThePlaceOfTheFloodersOldestWithoutRecords) {
    struct Case {
        const char* name;
        asio::ip::address from;
        std::vector<DeviceId> with_records;  // of the flooder's ids 11.., the oldest first
        DeviceId gone;
    };
    const Case cases[] = {
        {"from another address", v4, {}, 11},
        {"from the flooding address", flooder, {}, 11},
        {"the oldest holds a text", v4, {11}, 12},
        {"the two oldest hold a text and a transfer", v6, {11, 12}, 13},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Storage fresh(terminate, std::make_shared<fakes::FakeOs>(),
                      StorageLimits{.max_peers = cap});
        // Two honest peers of their own addresses, then the flood fills the rest.
        ASSERT_TRUE(fresh.add_peer_if_unknown({1, "phone", v4}));
        ASSERT_TRUE(fresh.add_peer_if_unknown({2, "laptop", v6}));
        for (DeviceId id = 11; id < 11 + cap - 2; ++id)
            ASSERT_TRUE(fresh.add_peer_if_unknown({id, "made up", flooder}));
        for (std::size_t i = 0; i < c.with_records.size(); ++i) {
            if (i % 2 == 0)
                fresh.add_text(text_message(c.with_records[i], "hi"));
            else
                fresh.add_outgoing(outgoing_file(c.with_records[i], "a.bin"));
        }
        auto changes = fresh.subscribe_peers();
        took_change(changes);

        const auto added = fresh.add_peer_if_unknown({100, "newcomer", c.from});
        EXPECT_EQ(added.outcome, PeerAddition::Outcome::Added);
        EXPECT_TRUE(took_change(changes));
        const auto list = storage_peers_snapshot(fresh);
        ASSERT_EQ(list.size(), cap);
        EXPECT_EQ(list.back(), (Peer{100, "newcomer", c.from}));
        EXPECT_FALSE(fresh.peer_by_id(c.gone));
        EXPECT_TRUE(fresh.peer_by_id(1) && fresh.peer_by_id(2));
        for (DeviceId kept : c.with_records) EXPECT_TRUE(fresh.peer_by_id(kept));
    }
}

// Only when every listed peer holds records is a new id refused, quietly (no change to publish),
// while the peers it holds still change and a place freed is taken again.
TEST_F(StoragePeerCap, ANewIdIsRefusedOnlyWhenEveryPeerHoldsRecords) {
    for (std::size_t i = 1; i <= cap; ++i) {
        ASSERT_TRUE(storage.add_peer_if_unknown({i, "peer", i % 2 ? v4 : flooder}));
        if (i % 2)
            storage.add_text(text_message(i, "hi"));
        else
            storage.get_or_insert_incoming(incoming_file(i, "b.bin"));
    }
    took_change(peers);

    auto refused = storage.add_peer_if_unknown({cap + 1, "one more", v4});
    EXPECT_FALSE(refused);
    EXPECT_EQ(refused.outcome, PeerAddition::Outcome::Full);
    EXPECT_FALSE(storage.peer_by_id(cap + 1));
    EXPECT_EQ(storage_peers_snapshot(storage).size(), cap);
    EXPECT_FALSE(took_change(peers));
    EXPECT_EQ(storage.add_peer_if_unknown({7, "listed", v4}).outcome, PeerAddition::Outcome::Known);

    Peer expected{7, "peer", v4};
    Peer renamed{7, "renamed", v4};
    EXPECT_TRUE(storage.update_peer(expected, renamed));
    EXPECT_TRUE(storage.remove_peer_by_ip(v4));
    EXPECT_TRUE(storage.add_peer_if_unknown({cap + 1, "one more", v4}));
}

TEST_F(StoragePeerCap, TheDefaultCapIsTheOneOfTheKnownDevices) {
    EXPECT_EQ(StorageLimits().max_peers, max_known_devices);
}

TEST_F(StoragePeersTest, NamesAreCutToTheLimit) {
    const std::string long_name(1 << 20, 'x');
    ASSERT_TRUE(storage.add_peer_if_unknown({1, long_name, v4}));
    EXPECT_EQ(storage.peer_by_id(1)->name, std::string(max_device_name_len, 'x'));

    Peer expected = *storage.peer_by_id(1);
    Peer replacement{1, std::string(300, 'y'), v4};
    ASSERT_TRUE(storage.update_peer(expected, replacement));
    EXPECT_EQ(storage.peer_by_id(1)->name, std::string(max_device_name_len, 'y'));
}

TEST(DeviceName, CutsAtACharacterBoundary) {
    const std::string fits(max_device_name_len, 'a');
    const std::string two = "\xC3\xA9";           // é
    const std::string four = "\xF0\x9F\x98\x80";  // an emoji
    struct Case {
        std::string name;
        std::string expected;
    } cases[] = {
        {"", ""},
        {"laptop", "laptop"},
        {fits, fits},
        {fits + "b", fits},
        // A two-byte character across the limit goes whole.
        {std::string(max_device_name_len - 1, 'a') + two,
         std::string(max_device_name_len - 1, 'a')},
        // One that ends exactly at the limit stays.
        {std::string(max_device_name_len - 2, 'a') + two + "z",
         std::string(max_device_name_len - 2, 'a') + two},
        // A four-byte character with one, two or three bytes past the limit.
        {std::string(max_device_name_len - 1, 'a') + four,
         std::string(max_device_name_len - 1, 'a')},
        {std::string(max_device_name_len - 3, 'a') + four,
         std::string(max_device_name_len - 3, 'a')},
        // Not UTF-8: a long run of continuation bytes is cut at the limit itself.
        {std::string(max_device_name_len + 9, '\x80'), std::string(max_device_name_len, '\x80')},
    };
    for (const Case& c : cases) {
        const std::string cut = cut_device_name(c.name);
        EXPECT_EQ(cut, c.expected) << c.name.size() << " bytes";
        EXPECT_LE(cut.size(), max_device_name_len);
    }
}

// A peer's name of a megabyte is cut to a few hundred bytes; the cut name must not keep the
// megabyte behind it, or a list of cut names holds every long name a flood sent.
TEST(DeviceName, ACutNameKeepsOnlyItsOwnBytes) {
    for (std::string name :
         {std::string(1 << 20, 'x'), std::string(max_device_name_len + 1, 'x')}) {
        const std::string cut = cut_device_name(std::move(name));
        EXPECT_EQ(cut.size(), max_device_name_len);
        EXPECT_LT(cut.capacity(), 2 * max_device_name_len);
    }
}

TEST(PeerUrl, AddressAndPort) {
    EXPECT_EQ(peer_url({1, "a", v4}), "http://192.0.2.7:37789");
    EXPECT_EQ(peer_url({1, "a", asio::ip::make_address("fe80::1")}), "http://[fe80::1]:37789");
}

}  // namespace
}  // namespace tavirin::testing_storage
