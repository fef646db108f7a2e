// The announcer against real kernels, inside a private network of three devices: device 0
// announces from a second address of its interface, 192.0.2.101.
#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/multicast.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <condition_variable>
#include <future>
#include <mutex>

#include "discovery/multicast.hpp"
#include "discovery/multicast_announcer.hpp"
#include "netns/netns.hpp"

namespace tavirin::discovery {
namespace {

using namespace std::chrono_literals;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;

struct Datagram {
    std::vector<std::uint8_t> bytes;
    udp::endpoint source;
    Clock::time_point at;
};

// Values handed from a device's thread to the test's.
template <class T>
class Inbox {
public:
    void add(T value) {
        std::lock_guard lock(mutex_);
        items_.push_back(std::move(value));
        changed_.notify_all();
    }
    // Waits up to `timeout` for n items; the items there by then.
    std::vector<T> wait_for(std::size_t n, Clock::duration timeout = 15s) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, timeout, [&] { return items_.size() >= n; });
        return items_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<T> items_;
};

// A plain listener of the discovery group on one device, for the datagrams' bytes.
asio::awaitable<void> listen_to_group(asio::ip::address_v4 interface, std::promise<void>& ready,
                                      Inbox<Datagram>& inbox) {
    udp::socket socket(co_await asio::this_coro::executor, udp::v4());
    socket.set_option(udp::socket::reuse_address(true));
    socket.bind(udp::endpoint(asio::ip::address_v4::any(), multicast_port));
    socket.set_option(asio::ip::multicast::join_group(multicast_group, interface));
    ready.set_value();
    for (;;) {
        std::vector<std::uint8_t> buffer(4096);
        udp::endpoint source;
        auto len =
            co_await socket.async_receive_from(asio::buffer(buffer), source, asio::use_awaitable);
        buffer.resize(len);
        inbox.add({buffer, source, Clock::now()});
    }
}

class MulticastNetwork : public netns::NetnsTest {
protected:
    MulticastNetwork() : NetnsTest(3) {}

    void SetUp() override {
        NetnsTest::SetUp();
        if (IsSkipped() || HasFailure()) return;
        auto added = device(0).exec({"ip", "addr", "add", "192.0.2.101/24", "dev", "eth0"});
        ASSERT_TRUE(added.ok()) << added.output;
    }

    const asio::ip::address_v4 announcer_address = asio::ip::make_address_v4("192.0.2.101");
};

void expect_announcements(const std::vector<Datagram>& got, asio::ip::address_v4 from) {
    for (const auto& datagram : got) {
        EXPECT_EQ(datagram.bytes, std::vector<std::uint8_t>(1024, 0));
        EXPECT_EQ(datagram.source.address(), from);
        EXPECT_NE(datagram.source.port(), 0);
    }
}

TEST_F(MulticastNetwork, FirstAnnouncementLeavesFiveSecondsAfterTheStart) {
    Inbox<Datagram> inbox;
    std::promise<void> ready;
    netns::DeviceContext listener(device(2));
    asio::co_spawn(listener.context(), listen_to_group(device(2).address(), ready, inbox),
                   asio::detached);
    ready.get_future().wait();

    netns::DeviceContext announcer(device(0));
    auto started = Clock::now();
    asio::co_spawn(announcer.context(), multicast_announcer(announcer_address), asio::detached);
    auto got = inbox.wait_for(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_GE(got[0].at - started, announce_interval);
    expect_announcements(got, announcer_address);
}

TEST_F(MulticastNetwork, AnnouncementsRepeatFromTheGivenAddressUntilAborted) {
    Inbox<Datagram> inbox;
    std::promise<void> ready;
    netns::DeviceContext listener(device(2));
    asio::co_spawn(listener.context(), listen_to_group(device(2).address(), ready, inbox),
                   asio::detached);
    ready.get_future().wait();

    asio::cancellation_signal abort;
    std::promise<std::exception_ptr> ended;
    netns::DeviceContext announcer(device(0));
    asio::co_spawn(announcer.context(), multicast_announcer(announcer_address, 20ms),
                   asio::bind_cancellation_slot(abort.slot(),
                                                [&](std::exception_ptr e) { ended.set_value(e); }));
    auto got = inbox.wait_for(3);
    ASSERT_GE(got.size(), 3u);
    expect_announcements(got, announcer_address);
    EXPECT_EQ(got[0].source, got[2].source);  // one socket for the task's life

    asio::post(announcer.context(), [&] { abort.emit(asio::cancellation_type::terminal); });
    auto end = ended.get_future();
    ASSERT_EQ(end.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(end.get());  // it never ends by itself: only the abort ended it
}

TEST_F(MulticastNetwork, AnnouncerOnAnAddressItCannotBindFails) {
    std::promise<std::exception_ptr> ended;
    netns::DeviceContext announcer(device(0));
    asio::co_spawn(announcer.context(),
                   multicast_announcer(asio::ip::make_address_v4("192.0.2.200"), 20ms),
                   [&](std::exception_ptr e) { ended.set_value(e); });
    auto end = ended.get_future();
    ASSERT_EQ(end.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(end.get());
}

}  // namespace
}  // namespace tavirin::discovery
