// Two devices started at the same moment that dial each other at once: both keep one of the two
// control connections, list each other and never drop each other meanwhile.
//
// On a quiet link the dials cross only when they fall within about a millisecond, so the test
// makes them cross (needs nft): until both back ends listen, discovery's pings and announcements
// are dropped, so that both find each other at their next sweep tick; each device's greeting is
// then held until both have dialled, and each answer to a greeting until both have filed the
// other's dial. Each side then holds one connection of either kind and gets the other's answer.
// The answers are let through one device after the other, the device of the larger id first:
// what that device sends once it has the other's answer (the close of its own losing dial) then
// never overtakes the answer it sent before, as on a link that loses nothing.
#include <fstream>
#include <regex>

#include "e2e/backends.hpp"

namespace tavirin::e2e {
namespace {

constexpr const char* crossing_table = "crossed_dials";

class CrossedDials : public Backends {
protected:
    // Replaces device i's rules with `chains` (nft chain bodies), or removes them when empty.
    void rules(int i, const std::string& chains) {
        const auto path = network().folder() / (device(i).name() + "-crossed.nft");
        std::ofstream(path) << "table inet " << crossing_table << "\ndelete table inet "
                            << crossing_table << "\n"
                            << (chains.empty() ? ""
                                               : "table inet " + std::string(crossing_table) +
                                                     " {\n" + chains + "}\n");
        const auto done = device(i).exec({"nft", "-f", path.string()});
        ASSERT_TRUE(done.ok()) << done.output;
    }
    static std::string chain(const char* hook, const std::string& rule) {
        return std::string("  chain ") + hook + " {\n    type filter hook " + hook +
               " priority 0; policy accept;\n    " + rule + "\n  }\n";
    }
    // Frames on the peer port (a pure acknowledgement is 52 bytes long).
    static std::string frames_to_peer_port() {
        return "tcp dport 37789 ip length > 64 counter drop";
    }
    static std::string frames_from_peer_port() {
        return "tcp sport 37789 ip length > 64 counter drop";
    }
    static std::string no_discovery() { return "meta l4proto { icmp, udp } drop"; }

    // The packets that device i's rule of `frames` has dropped.
    std::uint64_t held(int i, const std::string& frames) {
        const auto listed = device(i).exec({"nft", "list", "table", "inet", crossing_table});
        const std::string counted = frames.substr(0, frames.find(" counter"));
        const auto at = listed.output.find(counted);
        if (at == std::string::npos) return 0;
        std::smatch found;
        static const std::regex packets("packets ([0-9]+)");
        const std::string rest = listed.output.substr(at);
        if (!std::regex_search(rest, found, packets)) return 0;
        return std::stoull(found[1].str());
    }
    bool both_held(const std::string& frames) { return held(0, frames) > 0 && held(1, frames) > 0; }

    static bool lists(const cli::PeersRep& rep, const std::string& address) {
        for (const auto& peer : rep.peers())
            if (peer.ip() == address) return true;
        return false;
    }
};

TEST_F(CrossedDials, DevicesThatDialEachOtherAtOnceKeepOneConnection) {
    const std::string address[] = {device(0).address().to_string(),
                                   device(1).address().to_string()};
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("start " + std::to_string(round));
        for (int i : {0, 1}) {
            rules(i, chain("input", no_discovery()) + chain("output", frames_to_peer_port()));
        }
        if (HasFatalFailure()) return;
        ASSERT_TRUE(start_together({0, 1}));
        std::unique_ptr<Watch<cli::PeersRep>> peers[] = {control(0).peers(), control(1).peers()};
        for (int i : {0, 1}) rules(i, chain("output", frames_to_peer_port()));
        ASSERT_TRUE(eventually([&] { return both_held(frames_to_peer_port()); }, 20s))
            << "both dials began\n"
            << logs();
        // Both devices hold answers before either lets greetings through.
        for (int i : {0, 1}) {
            rules(i, chain("output", frames_to_peer_port() + "\n    " + frames_from_peer_port()));
        }
        for (int i : {0, 1}) rules(i, chain("output", frames_from_peer_port()));
        ASSERT_TRUE(eventually([&] { return both_held(frames_from_peer_port()); }, 20s))
            << "both greetings were answered\n"
            << logs();
        // Each lists the other now, by the connection the other dialled.
        std::optional<DeviceId> ids[2];
        std::size_t listed_from[2] = {0, 0};
        for (int i : {0, 1}) {
            ids[1 - i] = control(i).wait_for_peer(address[1 - i], 10s);
            ASSERT_TRUE(ids[1 - i]) << logs();
            listed_from[i] = peers[i]->mark();
        }
        const int larger = *ids[0] > *ids[1] ? 0 : 1;
        const int smaller = 1 - larger;
        rules(larger, "");
        const std::regex dialled("\\[approve\\]\\[" +
                                 std::regex_replace(address[larger], std::regex("\\."), "\\.") +
                                 "\\]\\[[^\\n]*\\] connected via api2");
        ASSERT_TRUE(eventually([&] { return std::regex_search(log(smaller), dialled); }, 20s))
            << logs();
        rules(smaller, "");
        for (int i : {0, 1}) {
            const auto dropped = peers[i]->wait(
                [&](const cli::PeersRep& rep) { return !lists(rep, address[1 - i]); }, 2s,
                listed_from[i]);
            EXPECT_FALSE(dropped) << "device " << i << " dropped device " << 1 - i << "\n"
                                  << logs();
        }
        peers[0].reset();
        peers[1].reset();
        stop(0);
        stop(1);
    }
}

}  // namespace
}  // namespace tavirin::e2e
