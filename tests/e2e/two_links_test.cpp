// A device with two links on one LAN (a laptop on a dock and on Wi-Fi) whose first link comes
// back while its control connection holds the second: the device listens and announces on the
// first link again while its peer still reaches it by the connection from the second. Each
// announcement makes the peer dial the first address, and the device must keep the connection
// it has rather than trade it for the dial: the peer lists it throughout, at one address.
#include <fstream>

#include "e2e/backends.hpp"

namespace tavirin::e2e {
namespace {

const std::string second_address = "192.0.2.42";

class TwoLinks : public Backends {
protected:
    // Device i's second link: another port of the same bridge, with `address`.
    void add_second_link(int i, const std::string& address) {
        const std::string port = "p" + std::to_string(i) + "b";
        const auto& sw = network().switch_name();
        const auto& ns = device(i).name();
        for (const std::vector<std::string>& command : std::vector<std::vector<std::string>>{
                 {"ip", "-n", sw, "link", "add", port, "type", "veth", "peer", "name", "eth1",
                  "netns", ns},
                 {"ip", "-n", sw, "link", "set", port, "master", "br0", "up"},
                 {"ip", "-n", ns, "addr", "add", address + "/24", "dev", "eth1"},
                 {"ip", "-n", ns, "link", "set", "eth1", "up"}}) {
            const auto done = netns::run_command(command);
            ASSERT_TRUE(done.ok()) << command[3] << " " << command[4] << ": " << done.output;
        }
        ASSERT_TRUE(eventually([&] {
            const auto shown =
                netns::run_command({"ip", "-n", sw, "-d", "-o", "link", "show", "dev", port});
            return shown.ok() && shown.output.find("state forwarding") != std::string::npos;
        })) << "the second link's port never forwards";
    }

    // Device i starts as the device of id `id`.
    void give_id(int i, std::uint64_t id) {
        std::filesystem::create_directories(user_data(i).parent_path());
        std::ofstream(user_data(i)) << R"({"uuid":)" << id << R"(,"name":"device )" << i
                                    << R"(","incoming":[],"outgoing":[]})";
    }

    // How often device i's log says that it dialled `address` and was answered there.
    std::size_t answered_dials(int i, const std::string& address) {
        const std::string start = "[approve][" + address + "][";
        const std::string answered = "] connected via api2";
        const std::string text = log(i);
        std::size_t count = 0;
        for (auto at = text.find(start); at != std::string::npos; at = text.find(start, at + 1)) {
            const auto end = text.find('\n', at);
            const auto line = text.substr(at, end == std::string::npos ? end : end - at);
            if (line.ends_with(answered)) ++count;
        }
        return count;
    }
};

TEST_F(TwoLinks, TheDeviceStaysListedAtOneAddressWhenItsFirstLinkComesBack) {
    // Device 1 has the larger id: judged as a crossing of dials, its peer's dial would win there.
    give_id(0, 1000);
    give_id(1, 2000);
    // Device 1 starts on its second link alone, with its first link down.
    add_second_link(1, second_address);
    ip(1, {"link", "set", netns::interface_name, "down"});
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(start(0));
    ASSERT_TRUE(start(1, {}, second_address));
    auto peers = control(0).peers();
    ASSERT_TRUE(peers->wait([&](const cli::PeersRep& rep) {
        const auto peer = find_peer(rep, 2000);
        return peer && peer->ip() == second_address;
    })) << logs();
    const std::size_t listed_from = peers->from_latest();

    // The first link comes back with its routes; the device listens there again.
    const std::string first_address = device(1).address().to_string();
    const std::size_t dials_before = answered_dials(0, first_address);
    ip(1, {"link", "set", netns::interface_name, "up"});
    ip(1, {"route", "add", "default", "dev", netns::interface_name});
    ip(1, {"route", "add", "224.0.0.0/4", "dev", netns::interface_name});
    ASSERT_FALSE(HasFatalFailure());
    // The device announces itself every 5 s: two dials to its first address, and the list
    // meanwhile, tell whether a dial there ends what device 0 holds.
    EXPECT_TRUE(
        eventually([&] { return answered_dials(0, first_address) >= dials_before + 2; }, 30s))
        << logs();

    int left = 0;
    int moved = 0;
    bool listed = true;
    std::optional<std::string> last;
    peers->wait(
        [&](const cli::PeersRep& rep) {
            const auto peer = find_peer(rep, 2000);
            if (!peer) {
                if (listed) ++left;
                listed = false;
                return false;
            }
            if (last && *last != peer->ip()) ++moved;
            listed = true;
            last = peer->ip();
            return false;
        },
        0s, listed_from);
    EXPECT_EQ(left, 0) << logs();
    EXPECT_LE(moved, 1) << logs();
}

}  // namespace
}  // namespace tavirin::e2e
