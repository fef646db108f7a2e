// The bound of the known devices with real records and connections: past it the device seen least
// recently of the address that holds the most makes room, never one that transfers or texts
// name; only when every one is named is a new device refused.
#include <gtest/gtest.h>

#include "api2/api2.hpp"
#include "api2/connection.hpp"
#include "api2/frame.hpp"
#include "async/select.hpp"
#include "core/ta_error.hpp"
#include "process_fixture.hpp"

namespace tavirin::process {
namespace {

using testing::TestDevice;

constexpr std::size_t device_cap = 6;
const asio::ip::address honest_host = asio::ip::make_address("192.0.2.2");
const asio::ip::address flood_host = asio::ip::make_address("192.0.2.3");
const asio::ip::address other_host = asio::ip::make_address("192.0.2.4");

// A device whose list holds at most `device_cap` known devices, and the devices that greet it.
struct Host {
    // Files a control connection for the device as if it greeted from `from`; the peer's end,
    // and Storage's refusal in `refusal`.
    Stream greet(DeviceId id, const asio::ip::address& from, DevicePlace place = {}) {
        auto [ours, theirs] = device.tcp_pair();
        auto attached = device.storage->attach_connection(
            id, "device " + device_id_text(id), {make_stream(ours), from}, std::move(place));
        refusal = attached ? std::nullopt : std::optional<TaError>(attached.error());
        return make_stream(theirs);
    }

    std::vector<DeviceId> listed() {
        std::vector<DeviceId> ids;
        for (const KnownDevice& known : device.storage->subscribe_devices().get())
            ids.push_back(known.id);
        return ids;
    }

    // The peer's end reads the end of the stream within a while: our side closed it.
    bool closed_by_us(Stream& peer) {
        auto got =
            device.run(async::with_timeout(std::chrono::seconds(5), api2::recv_msg(peer.reader)));
        return got && !*got && got->error().kind() == api2::FrameError::Kind::UnexpectedEof;
    }

    // A text, an incoming or an outgoing transfer, in turn, for each device.
    void add_records(const std::vector<DeviceId>& ids) {
        for (std::size_t i = 0; i < ids.size(); ++i) {
            if (i % 3 == 0) device.storage->add_text(TextMessage{.peer = ids[i], .text = "hi"});
            // An incoming file keeps its device once a byte of it came.
            if (i % 3 == 1)
                device.storage->get_or_insert_incoming(
                    IncomingFile{.peer = ids[i], .name = "a", .transferred = 1});
            if (i % 3 == 2) device.storage->add_outgoing(OutgoingFile{.peer = ids[i], .name = "b"});
        }
    }

    // Loads `count` devices from 10 on, as the user data of an earlier run would.
    void restore(std::size_t count) {
        std::vector<Device> stored;
        for (DeviceId id = 10; id < 10 + count; ++id) stored.push_back({id, "stored"});
        device.storage->restore_devices(std::move(stored));
    }

    TestDevice device{1, "desk", StorageLimits{.max_known_devices = device_cap}};
    std::optional<TaError> refusal;
};

TEST(KnownDevices, ANewDeviceTakesThePlaceOfTheFloodersLeastRecentlySeenWithoutRecords) {
    struct Case {
        const char* name;
        asio::ip::address from;             // of the new device
        std::vector<DeviceId> records;      // devices that transfers or texts name
        std::vector<DeviceId> greet_again;  // flooded devices seen again after the flood
        DeviceId gone;
    };
    const Case cases[] = {
        {"from another address", other_host, {}, {}, 10},
        {"from the flooding address", flood_host, {}, {}, 10},
        {"the oldest hold a text and a transfer", other_host, {10, 11}, {}, 12},
        {"the oldest was seen again", other_host, {}, {10}, 11},
        {"the honest one is the oldest of all", honest_host, {}, {}, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Host host;
        // An honest device of its own address, then made-up ids from one host fill the list.
        std::vector<Stream> peers;
        peers.push_back(host.greet(2, honest_host));
        for (DeviceId id = 10; id < 10 + device_cap - 1; ++id)
            peers.push_back(host.greet(id, flood_host));
        host.add_records(c.records);
        for (DeviceId id : c.greet_again) {
            peers[static_cast<std::size_t>(id - 10 + 1)] = Stream();
            ASSERT_TRUE(testing::wait_until(
                [&] { return host.device.storage->device_by_id(id)->connection->is_closed(); }));
            peers.push_back(host.greet(id, flood_host));
        }
        auto devices = host.device.storage->subscribe_devices();
        devices.mark_unchanged();

        Stream newcomer = host.greet(100, c.from);
        EXPECT_EQ(host.refusal, std::nullopt);
        EXPECT_TRUE(devices.has_changed());
        const auto list = host.listed();
        ASSERT_EQ(list.size(), device_cap);
        EXPECT_EQ(list.back(), 100u);
        EXPECT_FALSE(host.device.storage->device_by_id(c.gone)) << device_id_text(c.gone);
        EXPECT_TRUE(host.device.storage->device_by_id(2));
        for (DeviceId id : c.records) EXPECT_TRUE(host.device.storage->device_by_id(id));
        auto entry = host.device.storage->device_by_id(100);
        ASSERT_TRUE(entry && entry->connection);
        EXPECT_FALSE(entry->connection->is_closed());
        // The connection of the device that went is closed with it.
        EXPECT_TRUE(host.closed_by_us(peers[static_cast<std::size_t>(c.gone - 10 + 1)]));
    }
}

// Devices loaded at the start have not been seen since: they share one place of origin, and the
// first loaded without records goes first.
TEST(KnownDevices, DevicesLoadedAtTheStartMakeRoomInTheirStoredOrder) {
    Host host;
    host.restore(device_cap);
    host.add_records({10});
    Stream first = host.greet(100, honest_host);
    EXPECT_EQ(host.refusal, std::nullopt);
    EXPECT_FALSE(host.device.storage->device_by_id(11));
    Stream second = host.greet(101, honest_host);
    EXPECT_EQ(host.refusal, std::nullopt);
    EXPECT_FALSE(host.device.storage->device_by_id(12));
    EXPECT_EQ(host.listed(), (std::vector<DeviceId>{10, 13, 14, 15, 100, 101}));
}

// When every known device is named by a transfer or a text, a new one is refused, quietly (no
// change to publish), while known devices still connect.
TEST(KnownDevices, ANewDeviceIsRefusedOnlyWhenEveryKnownOneHoldsRecords) {
    Host host;
    host.restore(device_cap);
    host.add_records({10, 11, 12, 13, 14, 15});
    auto devices = host.device.storage->subscribe_devices();
    devices.mark_unchanged();

    EXPECT_EQ(host.device.storage->hold_device_place(100).ok(), false);
    Stream stranger = host.greet(100, other_host);
    EXPECT_EQ(host.refusal, TaError::other("too many known devices"));
    EXPECT_FALSE(host.device.storage->device_by_id(100));
    EXPECT_FALSE(devices.has_changed());
    EXPECT_TRUE(host.closed_by_us(stranger));

    auto known = host.device.storage->hold_device_place(12);
    EXPECT_TRUE(known.ok());
    Stream friendly = host.greet(12, other_host);
    EXPECT_EQ(host.refusal, std::nullopt);
    EXPECT_TRUE(host.device.storage->device_by_id(12)->connection);
}

// A place held for a new device between its greeting and its connection counts against the
// bound: two newcomers that greet at once each make room for themselves.
TEST(KnownDevices, APlaceHeldBeforeTheAnswerIsKeptForItsDevice) {
    Host host;
    std::vector<Stream> peers;
    for (DeviceId id = 10; id < 10 + device_cap; ++id) peers.push_back(host.greet(id, flood_host));
    auto first = host.device.storage->hold_device_place(100);
    auto second = host.device.storage->hold_device_place(101);
    ASSERT_TRUE(first.ok() && second.ok());
    EXPECT_EQ(host.listed().size(), device_cap - 2);
    EXPECT_FALSE(host.device.storage->device_by_id(10));
    EXPECT_FALSE(host.device.storage->device_by_id(11));

    // A third, without a place of its own, makes room again rather than take a held one.
    Stream third = host.greet(102, other_host);
    EXPECT_EQ(host.listed().size(), device_cap - 2);
    EXPECT_FALSE(host.device.storage->device_by_id(12));

    Stream held = host.greet(100, other_host, std::move(*first));
    EXPECT_EQ(host.refusal, std::nullopt);
    // A place given up (the answer failed) is free again.
    { auto dropped = std::move(*second); }
    Stream fourth = host.greet(103, other_host);
    EXPECT_EQ(host.refusal, std::nullopt);
    EXPECT_EQ(host.listed().size(), device_cap);
    EXPECT_TRUE(host.device.storage->device_by_id(13));
}

// A device loaded at the start has a record that costs next to nothing until it connects; what
// was taken of the record before (a subscription, a sending end) still works once it does.
TEST(KnownDevices, ARecordTakenBeforeTheDeviceConnectsCarriesItsMessages) {
    Host host;
    host.restore(1);
    auto record = host.device.storage->device_by_id(10)->api2;
    auto incoming = record->subscribe();
    auto outgoing = record->outgoing();
    EXPECT_EQ(outgoing.send(api2::Msg()), 0u) << "nothing reads it without a connection";

    Stream peer = host.greet(10, honest_host);
    ASSERT_EQ(host.refusal, std::nullopt);
    api2::Msg rename;
    rename.set_id(3);
    rename.set_set_name_pub("renamed");
    ASSERT_FALSE(host.device.run(api2::send_msg(peer.writer, rename)));
    auto got = host.device.run(async::with_timeout(std::chrono::seconds(5), incoming.recv()));
    ASSERT_TRUE(got && got->ok());
    EXPECT_EQ((*got)->set_name_pub(), "renamed");

    api2::Msg answer;
    answer.set_id(4);
    answer.set_set_name_pub("desk");
    EXPECT_EQ(outgoing.send(answer), 1u);
    auto sent =
        host.device.run(async::with_timeout(std::chrono::seconds(5), api2::recv_msg(peer.reader)));
    ASSERT_TRUE(sent && *sent);
    EXPECT_EQ((*sent)->set_name_pub(), "desk");
}

}  // namespace
}  // namespace tavirin::process
