// A device with a second link of no known kind that holds a default route behind the LAN's: while
// its LAN link is down the device stands in on the second link, which then holds the only
// default route and ranks as the LAN link did; once the LAN link is back with its address and
// route the device is on it again, and its peer reaches it there.
#include <iostream>

#include "e2e/backends.hpp"

namespace tavirin::e2e {
namespace {

using Clock = std::chrono::steady_clock;

class LanOutage : public Backends {
protected:
    // How often device i's log says it listens on `address`.
    std::size_t listenings(int i, const std::string& address) {
        const std::string line = "listening on " + address + ":37789";
        const std::string text = log(i);
        std::size_t count = 0;
        for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
            ++count;
        return count;
    }
};

TEST_F(LanOutage, TheDeviceComesBackToItsLanLinkAndItsPeerReachesItThere) {
    if (!device(0).exec({"ip", "link", "add", "lan1", "type", "dummy"}).ok())
        ip(0, {"link", "add", "lan1", "type", "veth", "peer", "name", "lan1p"});
    ip(0, {"link", "set", "lan1", "up"});
    ip(0, {"addr", "add", "198.51.100.1/24", "dev", "lan1"});
    ip(0, {"route", "add", "default", "dev", "lan1", "metric", "500"});
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(start_pair());
    const std::string lan = device(0).address().to_string();
    ASSERT_EQ(listenings(0, lan), 1u) << log(0);

    // The link's routes go with it; its address stays and comes back with it.
    ip(0, {"link", "set", netns::interface_name, "down"});
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(eventually([&] { return listenings(0, "198.51.100.1") == 1; }, 10s))
        << "no stand-in while eth0 is down\n"
        << log(0);
    const auto back_at = Clock::now();
    ip(0, {"link", "set", netns::interface_name, "up"});
    ip(0, {"route", "add", "default", "dev", netns::interface_name});
    ip(0, {"route", "add", "224.0.0.0/4", "dev", netns::interface_name});
    ASSERT_FALSE(HasFatalFailure());
    // The kernel reports the link at once: a few seconds cover a loaded machine.
    ASSERT_TRUE(eventually([&] { return listenings(0, lan) == 2; }, 10s))
        << "device 0 stayed on its second link\n"
        << log(0);
    const std::chrono::duration<double> took = Clock::now() - back_at;
    std::cout << "device 0 listened on eth0 again " << took.count() << " s after it came back\n";

    auto at_device = control(0).chat(id(1));
    const std::string text = "after the outage";
    const auto sent = control(1).send_text(id(0), text);
    ASSERT_TRUE(sent.ok()) << error_text(sent);
    EXPECT_TRUE(at_device->wait(
        [&](const cli::ChatRep& chat) { return find_text(chat, text, voc::incoming).has_value(); },
        30s))
        << logs();
}

}  // namespace
}  // namespace tavirin::e2e
