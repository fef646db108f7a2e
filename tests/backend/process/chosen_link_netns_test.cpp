// The selection over the real listing, monitor and choosing task inside a namespace: ntlan0
// holds the LAN address and the default route, ntdk0 is an idle bridge of containers with an
// address of its own. A link that the device stood in on while the chosen one was away gives
// way once the chosen one is back; a link the user chose by hand is kept.

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "core/storage.hpp"
#include "namespace_interfaces.hpp"
#include "process/network_interfaces.hpp"
#include "process/tasks.hpp"

namespace tavirin::process {
namespace {

using testing::wait_until;

// The device follows a link that came back within this (the kernel reports it at once).
constexpr auto few_seconds = std::chrono::seconds(5);

Ipv4Inet inet(const char* address, std::uint8_t prefix) {
    return Ipv4Inet{asio::ip::make_address_v4(address), prefix};
}

// Every selection published, in order.
class Selections {
public:
    void add(NetworkInterface interface) {
        std::lock_guard lock(mutex_);
        seen_.push_back(std::move(interface));
    }
    std::vector<NetworkInterface> since(std::size_t from) const {
        std::lock_guard lock(mutex_);
        return {seen_.begin() + static_cast<std::ptrdiff_t>(std::min(from, seen_.size())),
                seen_.end()};
    }
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return seen_.size();
    }
    std::optional<NetworkInterface> last() const {
        std::lock_guard lock(mutex_);
        if (seen_.empty()) return std::nullopt;
        return seen_.back();
    }

private:
    mutable std::mutex mutex_;
    std::vector<NetworkInterface> seen_;
};

asio::awaitable<void> record_selections(Storage::Subscriber<NetworkInterface> selected,
                                        std::shared_ptr<Selections> seen) {
    for (;;) {
        const bool more = co_await selected.changed();
        if (!more) co_return;
        seen->add(*selected.borrow_and_update());
    }
}

class ChosenLink : public testing::NamespaceInterfacesTest {
protected:
    ChosenLink() : NamespaceInterfacesTest(netns::NetworkOptions{.default_route = false}) {}

    void SetUp() override {
        NamespaceInterfacesTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // The harness's link becomes ntlan0.
        ip("link set eth0 down");
        ip("link set eth0 name ntlan0");
        ip("link set ntlan0 up");
        ip("route add default via 192.0.2.254 dev ntlan0");
        if (!device(0).exec({"ip", "link", "add", "ntdk0", "type", "dummy"}).ok())
            ip("link add ntdk0 type veth peer name ntdk0p");
        ip("link set ntdk0 up");
        ip("addr add 172.17.0.1/16 dev ntdk0");

        runtime_ = runtime_inside();
        storage_ = storage_of_namespace();
        // The user chooses the best of the list (from the default route), as the start picks.
        const auto listed = list_inside();
        ASSERT_TRUE(listed && listed->size() == 2u);
        storage_->set_current_interface(initial_network_interface(*listed));
        ASSERT_EQ(storage_->current_interface().name, "ntlan0");
        start(record_selections(storage_->subscribe_current_interface(), selections_));
        start(auto_change_current_network(storage_));
        // The choosing task takes the list present when it subscribes as seen: an empty list
        // is published until it answers, as if no link were there yet. The monitor's first
        // listing then brings both links.
        ASSERT_TRUE(wait_until([&] {
            storage_->set_interfaces({});
            return wait_until([&] { return on("lo"); }, std::chrono::milliseconds(50));
        }));
        start(monitor_network_interfaces(storage_));
        ASSERT_TRUE(wait_until([&] { return on("ntlan0", inet("192.0.2.1", 24)); }, few_seconds))
            << "on " << selected();
    }
    void TearDown() override {
        for (auto& task : tasks_) task.abort();
        if (runtime_) runtime_->shutdown();
        NamespaceInterfacesTest::TearDown();
    }

    void start(asio::awaitable<void> task) {
        tasks_.push_back(async::spawn(runtime_->handle(), std::move(task)));
    }
    bool on(const char* name, std::optional<Ipv4Inet> at = std::nullopt) const {
        const auto current = storage_->current_interface();
        return current.name == name && (!at || current.inet == *at);
    }
    std::string selected() const {
        const auto current = storage_->current_interface();
        return current.name + " " + inet_display(current.inet);
    }
    bool listed(const char* name) const {
        const auto list = storage_->interfaces();
        return std::any_of(list.begin(), list.end(),
                           [&](const NetworkInterface& i) { return i.name == name; });
    }
    // The user's choice, as the control service makes it: a record of the list.
    void user_chooses(const char* name) {
        for (const auto& interface : storage_->interfaces()) {
            if (interface.name == name) return storage_->set_current_interface(interface);
        }
        ADD_FAILURE() << name << " is not listed";
    }

    std::unique_ptr<async::Runtime> runtime_;
    std::shared_ptr<Storage> storage_;
    std::shared_ptr<Selections> selections_ = std::make_shared<Selections>();
    std::vector<async::Task<void>> tasks_;
};

// ntlan0 goes for a moment, each time in another way; meanwhile the device stands in on ntdk0,
// and once ntlan0 is back with an address the device is on it again.
TEST_F(ChosenLink, TheDeviceIsOnTheChosenLinkAgainOnceItIsBack) {
    struct Outage {
        const char* what;
        std::vector<const char*> away;
        std::vector<const char*> back;
        Ipv4Inet back_at;
    };
    const std::vector<Outage> outages = {
        {"the address goes for a moment",
         {"addr del 192.0.2.1/24 dev ntlan0"},
         {"addr add 192.0.2.1/24 dev ntlan0", "route replace default via 192.0.2.254"},
         inet("192.0.2.1", 24)},
        {"the link goes down for a moment",
         {"link set ntlan0 down"},
         {"link set ntlan0 up"},
         inet("192.0.2.1", 24)},
        {"the link comes back with another address, without a default route",
         {"addr del 192.0.2.1/24 dev ntlan0"},
         {"addr add 192.0.2.9/24 dev ntlan0"},
         inet("192.0.2.9", 24)},
    };
    for (const Outage& outage : outages) {
        SCOPED_TRACE(outage.what);
        for (const char* command : outage.away) ip(command);
        ASSERT_TRUE(wait_until([&] { return on("ntdk0"); }, few_seconds))
            << "no stand-in while ntlan0 is away; on " << selected();
        for (const char* command : outage.back) ip(command);
        EXPECT_TRUE(wait_until([&] { return on("ntlan0", outage.back_at); }, few_seconds))
            << "ntlan0 is back, yet the device is on " << selected();
    }
}

// The user chooses ntdk0 by hand, on ntlan0 or while ntdk0 stands in for it; ntlan0 going and
// coming back moves nothing, and the choice follows ntdk0 to a new address.
TEST_F(ChosenLink, TheUsersChoiceIsKeptWhenTheOtherLinkComesBack) {
    struct Case {
        const char* what;
        bool chosen_while_away;  // chosen while ntlan0 is down and ntdk0 stands in
        const char* renumber[2];
        Ipv4Inet renumbered;
    };
    const Case cases[] = {
        {"chosen on ntlan0",
         false,
         {"addr add 172.18.0.1/16 dev ntdk0", "addr del 172.17.0.1/16 dev ntdk0"},
         inet("172.18.0.1", 16)},
        {"chosen while it stands in",
         true,
         {"addr add 172.17.0.1/16 dev ntdk0", "addr del 172.18.0.1/16 dev ntdk0"},
         inet("172.17.0.1", 16)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        user_chooses("ntlan0");
        ASSERT_TRUE(wait_until(
            [&] { return on("ntlan0") && selections_->last() == storage_->current_interface(); }));
        const auto picked = selections_->size();
        if (c.chosen_while_away) {
            ip("link set ntlan0 down");
            ASSERT_TRUE(wait_until([&] { return on("ntdk0"); }, few_seconds)) << selected();
            user_chooses("ntdk0");
        } else {
            user_chooses("ntdk0");
            ASSERT_TRUE(on("ntdk0"));
            ip("link set ntlan0 down");
            ASSERT_TRUE(wait_until([&] { return !listed("ntlan0"); }, few_seconds));
        }
        ip("link set ntlan0 up");
        ASSERT_TRUE(wait_until([&] { return listed("ntlan0"); }, few_seconds));
        // A change the choosing task answers shows that it has seen ntlan0 back.
        for (const char* command : c.renumber) ip(command);
        EXPECT_TRUE(wait_until([&] { return on("ntdk0", c.renumbered); }, few_seconds))
            << "on " << selected();
        for (const auto& seen : selections_->since(picked)) {
            EXPECT_EQ(seen.name, "ntdk0") << "the user's choice was overridden";
        }
    }
}

}  // namespace
}  // namespace tavirin::process
