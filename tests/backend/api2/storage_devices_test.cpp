// Storage's known devices with real records and connections: at most one live control
// connection per device, and the lists and lookups built on them.
#include <gtest/gtest.h>

#include "api2/api2.hpp"
#include "backend/api2/storage_fixture.hpp"
#include "core/device_name.hpp"
#include "core/vocabulary_conv_chat.hpp"
#include "vocabulary.pb.h"

namespace tavirin::api2::testing {
namespace {

class StorageDevicesTest : public StorageApi2Test {
protected:
    bool published() {
        bool changed = devices.has_changed();
        devices.mark_unchanged();
        return changed;
    }
    // The peer reads the end of the stream: our side of that connection is closed.
    void expect_closed_by_us(Stream& peer) {
        auto got = recv_within(peer.reader);
        ASSERT_TRUE(got);
        ASSERT_FALSE(*got);
        EXPECT_EQ(got->error().kind(), FrameError::Kind::UnexpectedEof);
    }

    Storage::Subscriber<std::vector<KnownDevice>> devices = storage->subscribe_devices();
};

TEST_F(StorageDevicesTest, SecondLiveConnectionIsRefusedAndOneAfterACloseAccepted) {
    Stream first = connect(device, "first name");
    auto entry = storage->device_by_id(device);
    ASSERT_TRUE(entry && entry->api2 && entry->connection);
    EXPECT_EQ(entry->name, "first name");
    EXPECT_TRUE(published());

    Stream second = connect(device, "second name");
    auto after = storage->device_by_id(device);
    EXPECT_EQ(after->name, "second name") << "a refused connection still brings the name";
    EXPECT_EQ(after->connection, entry->connection) << "the live one stays";
    EXPECT_EQ(after->api2, entry->api2);
    EXPECT_TRUE(published());
    expect_closed_by_us(second);

    first = Stream();
    ASSERT_TRUE(wait_until([&] { return entry->connection->is_closed(); }));
    Stream third = connect(device, "third name");
    auto replaced = storage->device_by_id(device);
    ASSERT_TRUE(replaced->connection);
    EXPECT_NE(replaced->connection, entry->connection);
    EXPECT_FALSE(replaced->connection->is_closed());
    EXPECT_EQ(replaced->api2, entry->api2) << "the record outlives its connections";

    // The new connection carries messages.
    replaced->api2->send(set_name(9, "over the third"));
    auto got = recv_within(third.reader);
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->set_name_pub(), "over the third");
}

TEST_F(StorageDevicesTest, RestoredDevicesComeFirstAndNewOnesAtTheEnd) {
    storage->restore_devices({{1, "one"}, {2, "two"}});
    EXPECT_TRUE(published());
    Stream peer = connect(3, "three");
    auto list = devices.get();
    ASSERT_EQ(list.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(list[i].id, i + 1);
        EXPECT_TRUE(list[i].api2);
        EXPECT_EQ(list[i].api2->device_id(), list[i].id);
    }
    EXPECT_FALSE(list[0].connection);
    EXPECT_TRUE(list[2].connection);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(storage->restore_devices({{4, "four"}}),
                 "assertion failed: devices.is_empty\\(\\)");
}

// Every known device here has exchanged a text, so that none may make room for a new one.
TEST_F(StorageDevicesTest, NewDevicesStopAtTheCapWhileKnownOnesStillConnect) {
    std::vector<Device> known;
    TextList texts;
    for (std::size_t i = 1; i <= max_known_devices; ++i) {
        known.push_back({i, "known"});
        texts.push_back({i, TextMessage{.peer = i, .text = "hi"}});
    }
    storage->restore_devices(std::move(known));
    storage->restore_texts(std::move(texts));

    published();

    Stream stranger = connect(max_known_devices + 1, "stranger");
    EXPECT_EQ(refusal, TaError::other("too many known devices"));
    EXPECT_FALSE(storage->device_by_id(max_known_devices + 1));
    EXPECT_EQ(devices.get().size(), max_known_devices);
    // The list did not change: waking its saver and every device task would only cost.
    EXPECT_FALSE(published());
    expect_closed_by_us(stranger);

    Stream friendly = connect(7, "seven");
    EXPECT_EQ(refusal, std::nullopt);
    auto seven = storage->device_by_id(7);
    ASSERT_TRUE(seven && seven->connection);
    EXPECT_EQ(seven->name, "seven");
}

TEST_F(StorageDevicesTest, RenameAndTakeConnectionsPublishEvenWhenNothingChanges) {
    storage->restore_devices({{1, "one"}});
    Stream peer = connect(device, "peer");
    published();

    storage->rename_device(99, "nobody");
    EXPECT_TRUE(published());
    storage->rename_device(1, "uno");
    EXPECT_EQ(storage->device_by_id(1)->name, "uno");

    published();
    EXPECT_TRUE(storage->take_connections(1).empty());
    EXPECT_TRUE(published());

    auto taken = storage->take_connections(std::nullopt);
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_FALSE(storage->device_by_id(device)->connection);
    // What the back end does at shutdown: yes on the stop signal, then let go.
    taken[0]->stop_signal().send(true);
    taken.clear();
    expect_closed_by_us(peer);
}

TEST_F(StorageDevicesTest, LookupsAndNotifyListFollowTheConnections) {
    storage->restore_devices({{1, "idle"}});
    Stream peer = connect(device, "peer");
    EXPECT_TRUE(storage_device_lookup(*storage, loopback));
    EXPECT_FALSE(storage_device_lookup(*storage, asio::ip::make_address("127.0.0.2")));
    auto live = storage_devices_for_notify(*storage);
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0]->device_id(), device);
    // The api2 half of the peer list: only the live device, under its connection's address.
    auto listed = peer_list({}, storage_connected_devices(*storage));
    ASSERT_EQ(listed.inner_size(), 1);
    EXPECT_EQ(listed.inner(0).name(), "peer");
    EXPECT_EQ(listed.inner(0).ip(), "127.0.0.1");

    peer = Stream();
    ASSERT_TRUE(wait_until([&] { return storage_devices_for_notify(*storage).empty(); }));
    EXPECT_TRUE(storage_connected_devices(*storage).empty());
    EXPECT_TRUE(storage_device_lookup(*storage, loopback)) << "the handle is still there";
}

// Every way a name reaches the list keeps it within the limit: the greeting, SetNamePub and the
// devices saved by an earlier run.
TEST_F(StorageDevicesTest, NamesAreCutToTheLimitWhereverTheyComeFrom) {
    const std::string long_name(max_device_name_len + 40, 'n');
    const std::string cut(max_device_name_len, 'n');
    storage->restore_devices({{1, long_name}});
    EXPECT_EQ(storage->device_by_id(1)->name, cut);

    Stream peer = connect(device, long_name);
    EXPECT_EQ(refusal, std::nullopt);
    EXPECT_EQ(storage->device_by_id(device)->name, cut);

    storage->rename_device(device, std::string(1 << 20, 'r'));
    EXPECT_EQ(storage->device_by_id(device)->name, std::string(max_device_name_len, 'r'));
    for (const KnownDevice& entry : devices.get())
        EXPECT_LE(entry.name.size(), max_device_name_len);
}

TEST_F(StorageDevicesTest, PeerOfAConnectedDeviceIsRefused) {
    storage->restore_devices({{1, "never connected"}});
    Stream peer = connect(device, "peer");
    peer = Stream();
    ASSERT_TRUE(wait_until([&] { return connection_of(device)->is_closed(); }));
    // A handle counts, whatever its state.
    EXPECT_FALSE(storage->add_peer_if_unknown(Peer{device, "peer", loopback}));
    // A known device without a handle may be a peer of the other protocol as well.
    EXPECT_TRUE(storage->add_peer_if_unknown(Peer{1, "never connected", loopback}));
}

}  // namespace
}  // namespace tavirin::api2::testing
