// The interface monitor over the real platform inside a namespace: what changed while it
// waited to restart reaches the stored list at the restart.

#include <gtest/gtest.h>

#include "namespace_interfaces.hpp"
#include "process/network_interfaces.hpp"

namespace tavirin::process {
namespace {

using testing::ProcessLog;
using testing::wait_until;

class MonitorRestart : public testing::NamespaceInterfacesTest {
protected:
    const std::string stopped =
        "error os network interfaces monitor stopped, restarting; this occurs on mac";
};

// The platform's stream ends; the old address goes and a new one comes while the monitor
// waits to restart, when nobody watches. The restart lists once and publishes the new list.
TEST_F(MonitorRestart, ChangesDuringTheWaitArePublishedAtTheRestart) {
    ProcessLog log;
    const auto runtime = runtime_inside();
    const auto storage = storage_of_namespace();
    const auto initial = list_inside();
    ASSERT_TRUE(initial && initial->size() == 1u);
    storage->set_interfaces(*initial);
    auto eth0_address = [&]() -> std::string {
        const auto list = storage->interfaces();
        return list.size() == 1 ? list.front().inet.address.to_string() : "";
    };

    // The wait is long beside the few `ip` commands made during it.
    const auto wait = std::chrono::milliseconds(700);
    auto task = async::spawn(runtime->handle(),
                             monitor_network_interfaces(storage, MonitorBackoff{wait, wait}));
    // A first change shows the stream at work.
    ip("addr add 192.0.2.130/25 dev eth0");
    ip("addr del 192.0.2.1/24 dev eth0");
    ip("route replace default dev eth0");
    ASSERT_TRUE(wait_until([&] { return eth0_address() == "192.0.2.130"; }));

    os_->cut();
    ASSERT_TRUE(wait_until([&] { return log.count(stopped) == 1; }));
    ip("addr del 192.0.2.130/25 dev eth0");
    ip("addr add 192.0.2.77/24 dev eth0");
    ip("route replace default dev eth0");

    EXPECT_TRUE(wait_until([&] { return eth0_address() == "192.0.2.77"; }))
        << "still " << eth0_address();
    EXPECT_EQ(log.count(stopped), 1u) << "the new stream runs on";
    task.abort();
    runtime->shutdown();
}

// Two links, eth0 listed first. The platform's stream ends, and the default route moves to
// the other link while the monitor waits to restart; once the restart has
// published that, the route moves back. The new stream starts from the restart's own listing,
// so the move back is a change, in either direction.
TEST_F(MonitorRestart, TheRestartedStreamStartsFromItsOwnListing) {
    struct Move {
        const char* first;
        const char* second;
    };
    for (const Move move : {Move{"eth0", "d1"}, Move{"d1", "eth0"}}) {
        SCOPED_TRACE(std::string(move.first) + " -> " + move.second + " -> " + move.first);
        ProcessLog log;
        const auto runtime = runtime_inside();
        const auto storage = storage_of_namespace();
        if (!device(0).exec({"ip", "link", "add", "d1", "type", "dummy"}).ok())
            ip("link add d1 type veth peer name d1p");
        ip("link set d1 up");
        ip("addr add 198.51.100.1/24 dev d1");
        ip(std::string("route replace default dev ") + move.first);
        const auto initial = list_inside();
        ASSERT_TRUE(initial && initial->size() == 2u && initial->front().name == "eth0");
        auto default_name = [&]() -> std::string {
            for (const auto& interface : storage->interfaces())
                if (interface.default_ == true) return interface.name;
            return "";
        };

        const auto wait = std::chrono::milliseconds(700);
        auto task = async::spawn(runtime->handle(),
                                 monitor_network_interfaces(storage, MonitorBackoff{wait, wait}));
        // The monitor publishes its first listing once its stream is subscribed.
        ASSERT_TRUE(wait_until([&] { return storage->interfaces() == *initial; }));
        ASSERT_EQ(default_name(), move.first);
        os_->cut();
        ASSERT_TRUE(wait_until([&] { return log.count(stopped) == 1; }));
        ip("route del default");
        ip(std::string("route add default dev ") + move.second);
        ASSERT_TRUE(wait_until([&] { return default_name() == move.second; }))
            << "still " << default_name();

        ip(std::string("route replace default dev ") + move.first);
        EXPECT_TRUE(wait_until([&] { return default_name() == move.first; }))
            << "still " << default_name();
        EXPECT_EQ(log.count(stopped), 1u) << "the new stream runs on";
        task.abort();
        runtime->shutdown();
        ip("link del d1");
    }
}

}  // namespace
}  // namespace tavirin::process
