// Two fresh devices find each other and follow each other's name and address.
#include <iostream>

#include "e2e/backends.hpp"

namespace tavirin::e2e {
namespace {

using Clock = std::chrono::steady_clock;

class Discovery : public Backends {};

// Each device lists the other; the seconds from the second start are printed (a figure to
// watch, not a limit: the sweep at the round's start or the first announcement should find
// the other device within a few seconds).
TEST_F(Discovery, EachDeviceListsTheOther) {
    ASSERT_TRUE(start(0));
    const auto started = Clock::now();
    ASSERT_TRUE(start(1));
    for (int i : {0, 1}) {
        const auto id = wait_for_peer(i, device(1 - i).address().to_string());
        ASSERT_TRUE(id) << logs();
        const std::chrono::duration<double> took = Clock::now() - started;
        std::cout << "device " << i << " lists device " << 1 - i << " after " << took.count()
                  << " s\n";
        RecordProperty("seconds_to_list_" + std::to_string(i), std::to_string(took.count()));
    }
}

TEST_F(Discovery, NameSetOnOneDeviceReachesTheOthersPeerList) {
    ASSERT_TRUE(start_pair());
    auto peers = control(1).peers();
    for (const std::string name : {"Desk in the attic", "", "ünïcödé ✓"}) {
        ASSERT_TRUE(control(0).set_name(name).ok());
        auto named = peers->wait([&](const cli::PeersRep& rep) {
            auto peer = find_peer(rep, id(0));
            return peer && peer->name() == name;
        });
        EXPECT_TRUE(named) << "name \"" << name << "\"\n" << logs();
    }
}

// A's address moves: its peer side starts again on the new address and B finds it there.
// The seconds until B lists the new address are printed.
TEST_F(Discovery, AddressChangeRestartsTheRoundAndThePeerFindsItAgain) {
    ASSERT_TRUE(start_pair());
    const std::string moved = "192.0.2.101";
    move_address(0, moved);
    if (HasFatalFailure()) return;

    const auto moved_at = Clock::now();
    EXPECT_TRUE(eventually([&] {
        return log(0).find("listening on " + moved + ":37789") != std::string::npos;
    }, 20s)) << log(0);
    // B holds on to its connection to the old address until TCP keep-alive finds it dead
    // (15 s idle, then 3 probes 5 s apart); only then is A's greeting from the new address
    // taken.
    const auto found = wait_for_peer(1, moved, 60s);
    ASSERT_TRUE(found) << logs();
    EXPECT_EQ(*found, id(0));
    const std::chrono::duration<double> took = Clock::now() - moved_at;
    std::cout << "device 1 lists device 0 at its new address after " << took.count() << " s\n";
}

}  // namespace
}  // namespace tavirin::e2e
