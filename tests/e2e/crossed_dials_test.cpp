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
//
// What a device asks over the first connection it files, before its own dial's answer, goes on
// over the connection both keep: a transfer waiting to be resumed arrives without a click.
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

    // Two back ends started together whose dials crossed, each listing the other.
    struct Crossing {
        int larger = 0;   // the device of the larger id
        int smaller = 1;  // the one whose dial both keep
        std::unique_ptr<Watch<cli::PeersRep>> peers[2];
        std::size_t listed_from[2] = {0, 0};  // the reply of each watch that first lists the other
    };

    // Starts devices 0 and 1 together and makes their dials cross: each lists the other by the
    // connection the other dialled, while the answers to both dials are held.
    std::optional<Crossing> start_crossing() {
        for (int i : {0, 1}) {
            rules(i, chain("input", no_discovery()) + chain("output", frames_to_peer_port()));
        }
        if (HasFatalFailure()) return std::nullopt;
        if (!start_together({0, 1})) return std::nullopt;
        Crossing crossing;
        for (int i : {0, 1}) crossing.peers[i] = control(i).peers();
        for (int i : {0, 1}) rules(i, chain("output", frames_to_peer_port()));
        if (!eventually([&] { return both_held(frames_to_peer_port()); }, 20s)) {
            ADD_FAILURE() << "both dials began\n" << logs();
            return std::nullopt;
        }
        // Both devices hold answers before either lets greetings through.
        for (int i : {0, 1}) {
            rules(i, chain("output", frames_to_peer_port() + "\n    " + frames_from_peer_port()));
        }
        for (int i : {0, 1}) rules(i, chain("output", frames_from_peer_port()));
        if (!eventually([&] { return both_held(frames_from_peer_port()); }, 20s)) {
            ADD_FAILURE() << "both greetings were answered\n" << logs();
            return std::nullopt;
        }
        // Each lists the other now, by the connection the other dialled.
        std::optional<DeviceId> ids[2];
        for (int i : {0, 1}) {
            ids[1 - i] = control(i).wait_for_peer(address(1 - i), 10s);
            if (!ids[1 - i]) {
                ADD_FAILURE() << "device " << i << " lists device " << 1 - i << "\n" << logs();
                return std::nullopt;
            }
            crossing.listed_from[i] = crossing.peers[i]->mark();
        }
        crossing.larger = *ids[0] > *ids[1] ? 0 : 1;
        crossing.smaller = 1 - crossing.larger;
        return crossing;
    }

    // Lets the answers through, the larger device's first; each device then holds the
    // connection the smaller one dialled and closes the other.
    void release(const Crossing& crossing) {
        rules(crossing.larger, "");
        const std::regex dialled(
            "\\[approve\\]\\[" +
            std::regex_replace(address(crossing.larger), std::regex("\\."), "\\.") +
            "\\]\\[[^\\n]*\\] connected via api2");
        ASSERT_TRUE(
            eventually([&] { return std::regex_search(log(crossing.smaller), dialled); }, 20s))
            << logs();
        rules(crossing.smaller, "");
    }

    std::string address(int i) { return device(i).address().to_string(); }
};

TEST_F(CrossedDials, DevicesThatDialEachOtherAtOnceKeepOneConnection) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("start " + std::to_string(round));
        auto crossing = start_crossing();
        ASSERT_TRUE(crossing);
        release(*crossing);
        if (HasFatalFailure()) return;
        for (int i : {0, 1}) {
            const auto dropped = crossing->peers[i]->wait(
                [&](const cli::PeersRep& rep) { return !lists(rep, address(1 - i)); }, 2s,
                crossing->listed_from[i]);
            EXPECT_FALSE(dropped) << "device " << i << " dropped device " << 1 - i << "\n"
                                  << logs();
        }
        crossing.reset();
        stop(0);
        stop(1);
    }
}

// A transfer to the device of the smaller id, paused, then resumed there while its sender was
// away: when both start together and their dials cross, the receiver asks for it over the first
// connection it files, the one it then closes for its own dial. The request is asked again over
// the connection kept, and the file arrives without a click.
TEST_F(CrossedDials, AResumeAskedOverTheConnectionClosedForTheCrossingGoesOn) {
    const std::string name = "crossed.bin";
    ASSERT_TRUE(start_pair());
    const int receiver = id(0) < id(1) ? 0 : 1;
    const int sender = 1 - receiver;
    limit_rate(sender, "40mbit");
    const auto source = make_file(sender, name, 16u << 20);
    std::uint64_t record = 0;
    {
        auto chat = control(receiver).chat(id(sender));
        const auto sent = control(sender).send_file(id(receiver), source.string());
        ASSERT_TRUE(sent.ok()) << error_text(sent);
        const auto moving = chat->wait([&](const cli::ChatRep& rep) {
            auto file = find_file(rep, name, voc::incoming);
            return file && file->file().file_transferred() > 0;
        });
        ASSERT_TRUE(moving) << logs();
        record = find_file(*moving, name, voc::incoming)->id();
        const auto paused = control(receiver).pause_incoming(record);
        ASSERT_TRUE(paused.ok()) << error_text(paused);
        ASSERT_TRUE(chat->wait(
            [&](const cli::ChatRep& rep) {
                auto file = find_file(rep, name, voc::incoming);
                return file && file->file().transfer_status() == voc::paused;
            },
            20s, chat->from_latest()))
            << logs();
    }
    stop(sender);
    {
        auto peers = control(receiver).peers();
        ASSERT_TRUE(peers->wait([&](const cli::PeersRep& rep) {
            return !lists(rep, address(sender));
        })) << logs();
    }
    EXPECT_EQ(error_text(control(receiver).resume_incoming(record)),
              "sending will continue when connected");
    stop(receiver);

    auto crossing = start_crossing();
    ASSERT_TRUE(crossing);
    ASSERT_EQ(crossing->smaller, receiver);
    auto chat = control(receiver).chat(id(sender));
    release(*crossing);
    if (HasFatalFailure()) return;
    const auto ended = chat->wait(
        [&](const cli::ChatRep& rep) {
            auto file = find_file(rep, name, voc::incoming);
            return file &&
                   (file->file().has_error() || file->file().transfer_status() == voc::complete);
        },
        60s);
    ASSERT_TRUE(ended) << logs();
    const auto file = find_file(*ended, name, voc::incoming);
    EXPECT_FALSE(file->file().has_error()) << file->DebugString() << logs();
    EXPECT_EQ(file->file().transfer_status(), voc::complete) << file->DebugString();
    // The case at hand: the receiver asked before it had its own dial's answer, over the
    // connection it then closed.
    const std::string receiver_log = log(receiver);
    const auto asked = receiver_log.find("[transfer_incoming_files] resume file " + name);
    const auto own_dial = receiver_log.find("[approve][" + address(sender) + "][");
    EXPECT_LT(asked, receiver_log.find(" connected via api2", own_dial)) << receiver_log;
}

}  // namespace
}  // namespace tavirin::e2e
