// The peer list of the gRPC peer service: conditional changes, removal by address, the url.
#include <gtest/gtest.h>

#include "backend/core/storage_fixture.hpp"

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

TEST(PeerUrl, AddressAndPort) {
    EXPECT_EQ(peer_url({1, "a", v4}), "http://192.0.2.7:37789");
    EXPECT_EQ(peer_url({1, "a", asio::ip::make_address("fe80::1")}), "http://[fe80::1]:37789");
}

}  // namespace
}  // namespace tavirin::testing_storage
