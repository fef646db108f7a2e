// A laptop whose program starts at login before its LAN link has an address, while a bridge of
// containers already has one: the device moves to the LAN link once it has its address, and
// its peers find it there.
#include "e2e/backends.hpp"

namespace tavirin::e2e {
namespace {

class LateLan : public Backends {};

TEST_F(LateLan, TheDeviceMovesToTheLanLinkOnceItHasItsAddress) {
    // Device 0's eth0 is up without an address (its routes go with it); dk0 is the bridge.
    ip(0, {"addr", "flush", "dev", netns::interface_name});
    if (!device(0).exec({"ip", "link", "add", "dk0", "type", "dummy"}).ok())
        ip(0, {"link", "add", "dk0", "type", "veth", "peer", "name", "dk0p"});
    ip(0, {"link", "set", "dk0", "up"});
    ip(0, {"addr", "add", "172.17.0.1/16", "dev", "dk0"});
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(start(0, {}, "172.17.0.1"));
    ASSERT_TRUE(start(1));

    const std::string lan = device(0).address().to_string();
    ip(0, {"addr", "add", lan + "/24", "dev", netns::interface_name});
    ip(0, {"route", "add", "default", "dev", netns::interface_name});
    ip(0, {"route", "add", "224.0.0.0/4", "dev", netns::interface_name});
    ASSERT_FALSE(HasFatalFailure());
    // The kernel reports the address at once: a few seconds cover a loaded machine.
    const std::string listening = "listening on " + lan + ":37789";
    ASSERT_TRUE(eventually([&] { return log(0).find(listening) != std::string::npos; }, 10s))
        << "device 0 stayed on the bridge\n"
        << log(0);
    EXPECT_TRUE(wait_for_peer(1, lan)) << logs();
    EXPECT_TRUE(wait_for_peer(0, device(1).address().to_string())) << logs();
}

}  // namespace
}  // namespace tavirin::e2e
