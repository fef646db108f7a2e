#include "net/interface_type.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace tavirin::net {
namespace {

// A folder per link as the kernel makes it: a `device` entry where hardware is behind the link.
TEST(InterfaceType, FromAFakeSysfsTree) {
    test_support::TempDir sys;
    sys.write("wlp2s0/type", "1\n");
    sys.write("wlp2s0/wireless/.keep", "");
    sys.write("wlp2s0/device/.keep", "");
    sys.write("enp3s0/type", "1\n");
    sys.write("enp3s0/device/.keep", "");
    // Links of ARPHRD_ETHER with no hardware behind them: a bridge, a veth, a dummy.
    sys.write("docker0/type", "1\n");
    sys.write("docker0/bridge/.keep", "");
    sys.write("veth1a2b/type", "1\n");
    sys.write("dummy0/type", "1\n");
    sys.write("tun0/type", "65534\n");
    sys.write("ib0/type", "32\n");
    sys.write("garbled/type", "ether\n");
    sys.write("other/type", "1\n");
    sys.write("other/device/.keep", "");

    struct Case {
        const char* name;
        NetworkInterfaceType expected;
    };
    const Case cases[] = {
        {"wlp2s0", NetworkInterfaceType::Wifi},      {"enp3s0", NetworkInterfaceType::Ethernet},
        {"docker0", NetworkInterfaceType::Unknown},  {"veth1a2b", NetworkInterfaceType::Unknown},
        {"dummy0", NetworkInterfaceType::Unknown},   {"tun0", NetworkInterfaceType::Unknown},
        {"ib0", NetworkInterfaceType::Unknown},      {"garbled", NetworkInterfaceType::Unknown},
        {"missing0", NetworkInterfaceType::Unknown}, {"", NetworkInterfaceType::Unknown},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(interface_type(sys.path(), c.name), c.expected) << c.name;
    }
    // A name never walks out of the tree: "../other" from a sibling root is an Ethernet folder.
    EXPECT_EQ(interface_type(sys.path() / "tun0", "../other"), NetworkInterfaceType::Unknown);
}

}  // namespace
}  // namespace tavirin::net
