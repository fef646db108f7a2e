// Two devices that dial each other at once each hold two control connections to the other:
// whichever arrives first on either side, both must keep the same one and end only the other.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/core/storage_fixture.hpp"
#include "core/api2_link.hpp"

namespace tavirin::testing_storage {
namespace {

// The api2 layer as Storage sees it, with a handle per attached connection, labelled by who
// dialled it, and whether it was ended.
class LabellingLink final : public Api2Link {
public:
    std::shared_ptr<api2::Api2> new_record(DeviceId) override {
        return std::shared_ptr<api2::Api2>(stand_in_,
                                           reinterpret_cast<api2::Api2*>(stand_in_.get()));
    }
    std::shared_ptr<api2::Api2Connection> attach(api2::Api2&, ControlConnection) override {
        auto block = std::make_shared<std::max_align_t>();
        auto handle = std::shared_ptr<api2::Api2Connection>(
            block, reinterpret_cast<api2::Api2Connection*>(block.get()));
        labels_[handle.get()] = next_label;
        attached_.push_back(handle);
        return handle;
    }
    bool is_closed(const api2::Api2Connection& connection) const override {
        return closed_.contains(&connection);
    }
    asio::ip::address peer_address(const api2::Api2Connection&) const override { return {}; }
    void close(api2::Api2Connection& connection) override { closed_.emplace(&connection, true); }

    // The label of the next connection attached.
    std::string next_label;

    std::string label(const api2::Api2Connection& connection) const {
        return labels_.at(&connection);
    }
    // Who dialled each attached connection that is still open: neither ended nor let go.
    std::vector<std::string> open_labels() const {
        std::vector<std::string> open;
        for (const auto& weak : attached_) {
            auto handle = weak.lock();
            if (handle && !is_closed(*handle)) open.push_back(label(*handle));
        }
        return open;
    }

private:
    std::shared_ptr<std::max_align_t> stand_in_ = std::make_shared<std::max_align_t>();
    std::map<const api2::Api2Connection*, std::string> labels_;
    std::map<const api2::Api2Connection*, bool> closed_;
    std::vector<std::weak_ptr<api2::Api2Connection>> attached_;
};

// The label of a connection dialled by device `dialler` (1 or 2; more for later dials).
std::string dialled_by(int dialler) {
    return "dialled by " + std::to_string(dialler);
}

// Where device `n` is: every connection between two devices comes from the other's address,
// whichever of them dialled it.
asio::ip::address device_at(int n) {
    return asio::ip::make_address("192.0.2." + std::to_string(n));
}

class Side {
public:
    Side(DeviceId own, DeviceId peer, asio::ip::address peer_at) : peer_(peer), peer_at_(peer_at) {
        storage_.set_own_id(own);
        storage_.set_api2_link(link_);
    }
    // The connection `dialler` opened arrives here, from the peer's address or from `from`,
    // at this device's `own_end`.
    void arrives(int dialler, DeviceId dialler_id,
                 std::optional<asio::ip::address> from = std::nullopt,
                 asio::ip::address own_end = {}) {
        const DialledBy by = dialler_id == peer_ ? DialledBy::peer : DialledBy::this_device;
        link_->next_label = dialled_by(dialler);
        ASSERT_TRUE(storage_.attach_connection(peer_, "other",
                                               {Stream{}, from.value_or(peer_at_), by, own_end}));
    }
    // Who dialled the live connection the peer's entry holds, or "none".
    std::string kept() const {
        auto device = storage_.device_by_id(peer_);
        if (!device || !device->connection || link_->is_closed(*device->connection)) return "none";
        return link_->label(*device->connection);
    }
    std::vector<std::string> open() const { return link_->open_labels(); }
    // Ends the live connection, as its reader does when the peer goes.
    void lose_connection() {
        auto device = storage_.device_by_id(peer_);
        ASSERT_TRUE(device && device->connection);
        link_->close(*device->connection);
    }

private:
    async::Signal terminate_;
    DeviceId peer_;
    asio::ip::address peer_at_;
    std::shared_ptr<LabellingLink> link_ = std::make_shared<LabellingLink>();
    Storage storage_{terminate_, std::make_shared<fakes::FakeOs>()};
};

struct Crossing {
    const char* name;
    DeviceId id1;
    DeviceId id2;
    bool own_dial_first_on_1;
    bool own_dial_first_on_2;
};

class CrossedConnections : public ::testing::TestWithParam<Crossing> {};

TEST_P(CrossedConnections, BothDevicesKeepTheOneTheSmallerIdDialled) {
    const Crossing& c = GetParam();
    Side one(c.id1, c.id2, device_at(2));
    Side two(c.id2, c.id1, device_at(1));
    auto arrive_on = [&](Side& side, int own, DeviceId own_id, int other, DeviceId other_id,
                         bool own_first) {
        if (own_first) {
            side.arrives(own, own_id);
            side.arrives(other, other_id);
        } else {
            side.arrives(other, other_id);
            side.arrives(own, own_id);
        }
    };
    arrive_on(one, 1, c.id1, 2, c.id2, c.own_dial_first_on_1);
    arrive_on(two, 2, c.id2, 1, c.id1, c.own_dial_first_on_2);
    const std::string winner = dialled_by(c.id1 < c.id2 ? 1 : 2);
    EXPECT_EQ(one.kept(), winner);
    EXPECT_EQ(two.kept(), winner);
    // The loser is not left open beside the winner on either side.
    EXPECT_EQ(one.open(), std::vector<std::string>{winner});
    EXPECT_EQ(two.open(), std::vector<std::string>{winner});
}

INSTANTIATE_TEST_SUITE_P(
    Orders, CrossedConnections,
    ::testing::Values(Crossing{"smaller_both_accepted_first", 7, 9, false, false},
                      Crossing{"smaller_both_dialled_first", 7, 9, true, true},
                      Crossing{"smaller_mixed_first", 7, 9, true, false},
                      Crossing{"smaller_mixed_second", 7, 9, false, true},
                      Crossing{"larger_both_accepted_first", 9, 7, false, false},
                      Crossing{"larger_both_dialled_first", 9, 7, true, true},
                      Crossing{"larger_mixed_first", 9, 7, true, false},
                      Crossing{"larger_mixed_second", 9, 7, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Two connections from the same dialler did not cross: the live one stays, and a new one takes
// over only once it has ended (the peer came back after a restart, say).
TEST(CrossedConnectionsRule, ASecondDialOfTheSameDeviceWaitsForTheLiveOneToEnd) {
    for (const DeviceId own : {DeviceId{7}, DeviceId{9}}) {
        for (const int dialler : {1, 2}) {
            SCOPED_TRACE("own id " + std::to_string(static_cast<std::uint64_t>(own)) +
                         ", dialled by " + std::to_string(dialler));
            const DeviceId peer = own == 7 ? 9 : 7;
            const DeviceId dialler_id = dialler == 1 ? own : peer;
            Side side(own, peer, device_at(2));
            side.arrives(dialler, dialler_id);
            const std::string first = side.kept();
            side.arrives(dialler == 1 ? 3 : 4, dialler_id);
            EXPECT_EQ(side.kept(), first);
            side.lose_connection();
            side.arrives(dialler == 1 ? 3 : 4, dialler_id);
            EXPECT_EQ(side.kept(), dialled_by(dialler == 1 ? 3 : 4));
        }
    }
}

// Any host may greet with the peer's id. While the peer's connection is live, only one from its
// address can be the crossing one: a greeting from elsewhere is refused whichever connection a
// crossing would keep (here the one it would replace is live), and the real crossing still
// takes over.
TEST(CrossedConnectionsRule, AGreetingWithThePeersIdFromAnotherAddressDisplacesNothing) {
    for (const DeviceId own : {DeviceId{7}, DeviceId{9}}) {
        SCOPED_TRACE("own id " + std::to_string(static_cast<std::uint64_t>(own)));
        const DeviceId peer = own == 7 ? 9 : 7;
        // Device 1 is this one, device 2 the peer: a crossing keeps what the smaller id dialled.
        const int loser = own < peer ? 2 : 1;
        const int winner = 3 - loser;
        auto id_of = [&](int device) { return device == 1 ? own : peer; };
        Side side(own, peer, device_at(2));
        side.arrives(loser, id_of(loser));
        // A host elsewhere that dialled this device, or answered its dial, as the peer.
        side.arrives(5, id_of(winner), device_at(5));
        EXPECT_EQ(side.kept(), dialled_by(loser));
        EXPECT_EQ(side.open(), std::vector<std::string>{dialled_by(loser)});
        side.arrives(winner, id_of(winner));
        EXPECT_EQ(side.kept(), dialled_by(winner));
        EXPECT_EQ(side.open(), std::vector<std::string>{dialled_by(winner)});
    }
}

// A device with two links on one LAN (device 2, at 192.0.2.2 and 192.0.2.42) holds a live
// connection on one link and is dialled at, or dials from, the other. Its peer sees two
// addresses of the device, the device two addresses of its own: each end must see that the
// connections differ, and both keep the live one, whichever id is smaller and whoever dialled.
TEST(CrossedConnectionsRule, ADeviceWithTwoLinksKeepsItsLiveConnectionOnBothEnds) {
    const asio::ip::address second_link = device_at(42);
    for (const DeviceId id1 : {DeviceId{7}, DeviceId{9}}) {
        for (const int live : {1, 2}) {
            SCOPED_TRACE("device 1's id " + std::to_string(static_cast<std::uint64_t>(id1)) +
                         ", the live one dialled by " + std::to_string(live));
            const DeviceId id2 = id1 == 7 ? 9 : 7;
            auto id_of = [&](int device) { return device == 1 ? id1 : id2; };
            Side one(id1, id2, device_at(2));
            Side two(id2, id1, device_at(1));
            // The live connection joins device 1 and device 2's second link; the new one
            // joins device 1 and device 2's first link.
            one.arrives(live, id_of(live), second_link, device_at(1));
            two.arrives(live, id_of(live), device_at(1), second_link);
            const int other = 3 - live;
            one.arrives(other, id_of(other), device_at(2), device_at(1));
            two.arrives(other, id_of(other), device_at(1), device_at(2));
            EXPECT_EQ(one.kept(), dialled_by(live));
            EXPECT_EQ(two.kept(), dialled_by(live));
            EXPECT_EQ(one.open(), std::vector<std::string>{dialled_by(live)});
            EXPECT_EQ(two.open(), std::vector<std::string>{dialled_by(live)});
        }
    }
}

}  // namespace
}  // namespace tavirin::testing_storage
