// The multicast receiver and announcer against real kernels, inside a private network of three
// devices; device 0 has a second address, 192.0.2.101, to announce from.
#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/multicast.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <set>

#include "discovery/log.hpp"
#include "discovery/multicast.hpp"
#include "discovery/multicast_announcer.hpp"
#include "discovery/multicast_receiver.hpp"
#include "log_capture.hpp"
#include "netns/netns.hpp"

namespace tavirin::discovery {
namespace {

using namespace std::chrono_literals;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;

// Runs the announcer and receiver coroutines on device contexts and judges them by what reaches
// the test thread: datagrams and candidate addresses through an Inbox, log lines through
// LogCapture, and the end of a task through a promise or atomic flag. Tests first get a listener
// or receiver going and only then rely on what it hears, since datagrams sent before a group join
// are lost. What a coroutine refers to is declared before the context running it, so it is
// destroyed after that context. Aborts are posted to the context rather than emitted from the test
// thread.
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
        // May return more than n items if several arrived before the waiter woke, and fewer once
        // the time is up, so callers check the size. A timeout of 0s just takes what is there now.
        return wait_until([n](const std::vector<T>& items) { return items.size() >= n; }, timeout);
    }
    // The predicate sees the whole list and runs with the mutex held, so it must not call back
    // into this inbox.
    template <class Pred>
    std::vector<T> wait_until(Pred done, Clock::duration timeout = 15s) {
        std::unique_lock lock(mutex_);
        // The predicate is tested before the first sleep and after each wake-up, so items added
        // earlier count too. The result is dropped: a timeout shows only in the items returned.
        changed_.wait_for(lock, timeout, [&] { return done(items_); });
        // The copy is made while the lock is still held, so a concurrent add can't change the list
        // midway.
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
    // Must come before bind to have any effect; it lets other sockets that also set it share the
    // port.
    socket.set_option(udp::socket::reuse_address(true));
    // Bound to the wildcard address because on Linux a socket bound to a unicast address is not
    // given datagrams sent to the group.
    socket.bind(udp::endpoint(asio::ip::address_v4::any(), multicast_port));
    socket.set_option(asio::ip::multicast::join_group(multicast_group, interface));
    // Signalled only after the join, so whoever waits on it can't miss a later datagram. The
    // promise is a local of the caller, which returns once it is set; the loop below must not
    // touch it.
    ready.set_value();
    for (;;) {
        // Larger than the 1024 bytes expected of an announcement, so a somewhat longer one shows
        // up as a wrong size instead of being cut to fit.
        std::vector<std::uint8_t> buffer(4096);
        udp::endpoint source;
        auto len =
            co_await socket.async_receive_from(asio::buffer(buffer), source, asio::use_awaitable);
        // Cut to the received length, so that comparing the vectors also checks the datagram's
        // size.
        buffer.resize(len);
        inbox.add({buffer, source, Clock::now()});
    }
}

class MulticastNetwork : public netns::NetnsTest {
protected:
    MulticastNetwork() : NetnsTest(3) {}

    void SetUp() override {
        NetnsTest::SetUp();
        // A skip or fatal failure in the base set-up only returns from that function, so it has to
        // be checked here before any device is used.
        if (IsSkipped() || HasFailure()) return;
        auto added = device(0).exec({"ip", "addr", "add", "192.0.2.101/24", "dev", "eth0"});
        ASSERT_TRUE(added.ok()) << added.output;
    }

    // A listener of the group on device 2 that has joined it, putting what comes into `inbox`.
    std::unique_ptr<netns::DeviceContext> listen_on_device_2(Inbox<Datagram>& inbox) {
        std::promise<void> ready;
        auto listener = std::make_unique<netns::DeviceContext>(device(2));
        asio::co_spawn(listener->context(), listen_to_group(device(2).address(), ready, inbox),
                       asio::detached);
        // Blocks until the coroutine has joined the group on its own thread; announcers started
        // after this are heard from their first datagram.
        ready.get_future().wait();
        return listener;
    }

    const asio::ip::address_v4 announcer_address = asio::ip::make_address_v4("192.0.2.101");
};

// Passes on an empty list, so callers check the number of datagrams separately.
void expect_announcements(const std::vector<Datagram>& got, asio::ip::address_v4 from) {
    for (const auto& datagram : got) {
        EXPECT_EQ(datagram.bytes, std::vector<std::uint8_t>(1024, 0));
        EXPECT_EQ(datagram.source.address(), from);
        EXPECT_NE(datagram.source.port(), 0);
    }
}

TEST_F(MulticastNetwork, FirstAnnouncementLeavesFiveSecondsAfterTheStart) {
    Inbox<Datagram> inbox;
    auto listener = listen_on_device_2(inbox);

    netns::DeviceContext announcer(device(0));
    // Taken before the spawn, so start-up time can only lengthen the measured span and never make
    // a correct announcer look early. The upper bound is merely the inbox's 15 s timeout.
    auto started = Clock::now();
    asio::co_spawn(announcer.context(), multicast_announcer(announcer_address), asio::detached);
    auto got = inbox.wait_for(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_GE(got[0].at - started, announce_interval);
    expect_announcements(got, announcer_address);
}

TEST_F(MulticastNetwork, AnnouncementsRepeatFromTheGivenAddressUntilAborted) {
    Inbox<Datagram> inbox;
    auto listener = listen_on_device_2(inbox);

    asio::cancellation_signal abort;
    std::promise<std::exception_ptr> ended;
    netns::DeviceContext announcer(device(0));
    // The slot ties the task to `abort`, and the completion handler passes on the exception it
    // ended with, null if it returned normally.
    asio::co_spawn(announcer.context(), multicast_announcer(announcer_address, 20ms),
                   asio::bind_cancellation_slot(abort.slot(),
                                                [&](std::exception_ptr e) { ended.set_value(e); }));
    auto got = inbox.wait_for(3);
    // At 20 ms between announcements a fourth may arrive before this thread wakes, so more than
    // three is fine.
    ASSERT_GE(got.size(), 3u);
    expect_announcements(got, announcer_address);
    // Endpoints compare port as well as address, so a new socket on another port would be noticed.
    EXPECT_EQ(got[0].source, got[2].source);  // one socket for the task's life

    // A cancellation signal is not thread-safe, so it is emitted on the context that runs the
    // task.
    asio::post(announcer.context(), [&] { abort.emit(asio::cancellation_type::terminal); });
    auto end = ended.get_future();
    ASSERT_EQ(end.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(end.get());  // it never ends by itself: only the abort ended it
}

// The address is not there yet when the announcer starts: it says so, tries again at the
// listener's pace, and announces once the address has come.
TEST_F(MulticastNetwork, AnnouncerOnAnAddressNotThereYetStartsOnceItComes) {
    Inbox<Datagram> inbox;
    auto listener = listen_on_device_2(inbox);
    // Attached before the announcer is spawned, so its first failed bind can't be missed.
    testing::LogCapture log(multicast_log());
    std::atomic<bool> ended = false;
    asio::cancellation_signal abort;
    netns::DeviceContext announcer(device(0));
    const auto later = asio::ip::make_address_v4("192.0.2.200");
    asio::co_spawn(
        announcer.context(), multicast_announcer(later, 20ms),
        asio::bind_cancellation_slot(abort.slot(), [&](std::exception_ptr) { ended = true; }));
    // The leading "error " is the log level, which LogCapture's pattern puts before the text; 99
    // is Linux's EADDRNOTAVAIL.
    const std::string failed =
        "error couldn't bind socket to 192.0.2.200, Cannot assign requested address (os error 99)";
    EXPECT_EQ(log.wait_for(failed, 1, 10s), 1u) << log.text();

    auto added = device(0).exec({"ip", "addr", "add", "192.0.2.200/24", "dev", "eth0"});
    ASSERT_TRUE(added.ok()) << added.output;
    auto got = inbox.wait_for(2);
    EXPECT_EQ(got.size(), 2u) << "nothing announced once the address came";
    expect_announcements(got, later);
    // The completion handler sets this however the task ends, so false means that the failed bind
    // did not stop it.
    EXPECT_FALSE(ended);
    asio::post(announcer.context(), [&] { abort.emit(asio::cancellation_type::terminal); });
}

// Once the address it is bound to is gone, every send fails: one error line per interval, and
// the task goes on.
TEST_F(MulticastNetwork, FailedSendsAreLoggedAndTheAnnouncerGoesOn) {
    Inbox<Datagram> inbox;
    auto listener = listen_on_device_2(inbox);

    testing::LogCapture log(multicast_log());
    std::atomic<bool> ended = false;
    asio::cancellation_signal abort;
    netns::DeviceContext announcer(device(0));
    asio::co_spawn(
        announcer.context(), multicast_announcer(announcer_address, 20ms),
        asio::bind_cancellation_slot(abort.slot(), [&](std::exception_ptr) { ended = true; }));
    // The address may go only after a datagram has arrived; removed sooner, it could make the bind
    // fail instead of the sends.
    ASSERT_EQ(inbox.wait_for(1).size(), 1u);  // bound and sending
    auto removed = device(0).exec({"ip", "addr", "del", "192.0.2.101/24", "dev", "eth0"});
    ASSERT_TRUE(removed.ok()) << removed.output;

    // The text stops before the reason, so the count doesn't depend on which error the kernel
    // gives.
    EXPECT_EQ(log.wait_for("error couldn't send echo, ", 3, 10s), 3u) << log.text();
    EXPECT_FALSE(ended);
    asio::post(announcer.context(), [&] { abort.emit(asio::cancellation_type::terminal); });
}

// Sends one datagram from inside a device, from `source` (any local address when unspecified).
void send_datagram(const netns::Device& device, udp::endpoint to, std::string bytes,
                   asio::ip::address_v4 source = {}) {
    device.run([&] {
        asio::io_context io;
        udp::socket socket(io, udp::endpoint(source, 0));
        socket.send_to(asio::buffer(bytes), to);
    });
}

// multicast_receiver on one device, with a subscriber of its broadcast on the same device.
class RunningReceiver {
public:
    RunningReceiver(const netns::Device& device, asio::ip::address_v4 selected) : context_(device) {
        async::Broadcast<asio::ip::address> discovered(128);
        // Subscribed before the broadcast is moved into the task; afterwards there is no handle
        // left here to subscribe through, and early candidates would be lost.
        auto subscriber = discovered.subscribe();
        asio::co_spawn(context_.context(), multicast_receiver(selected, std::move(discovered)),
                       asio::bind_cancellation_slot(
                           abort_.slot(), [this](std::exception_ptr) { ended_.set_value(); }));
        asio::co_spawn(
            context_.context(),
            [this, rx = std::move(subscriber)]() mutable -> asio::awaitable<void> {
                // Runs until the broadcast closes, which shows that the receiver has let go of its
                // sending end. A result that is neither closed nor holds a value is passed over.
                for (;;) {
                    auto received = co_await rx.recv();
                    if (received.closed()) break;
                    if (received) candidates.add(*received);
                }
                closed_.set_value();
            },
            asio::detached);
    }

    void abort() {
        asio::post(context_.context(), [this] { abort_.emit(asio::cancellation_type::terminal); });
    }
    // Whether the task ended, and then its sending end was released, within 10 s.
    bool ended_and_released() {
        // The waits run one after the other, so this can take up to 20 s in all. Call it only once
        // after the task has ended: a second get_future on the same promise throws.
        return ended_future_.wait_for(10s) == std::future_status::ready &&
               closed_.get_future().wait_for(10s) == std::future_status::ready;
    }

    // Whether the task has ended by now.
    bool ended() { return ended_future_.wait_for(0s) == std::future_status::ready; }

    Inbox<asio::ip::address> candidates;

private:
    std::promise<void> ended_;
    // Kept as a member because both ended() and ended_and_released() query it, and a promise gives
    // out its future once. It must stay below `ended_`, which its initializer uses.
    std::future<void> ended_future_ = ended_.get_future();
    std::promise<void> closed_;
    asio::cancellation_signal abort_;
    // Declared last so that it is destroyed first, while the inbox, promises and signal its
    // coroutines use still exist.
    netns::DeviceContext context_;
};

TEST_F(MulticastNetwork, EverySenderToThePortBecomesACandidate) {
    const udp::endpoint group(multicast_group, multicast_port);
    RunningReceiver receiver(device(1), device(1).address());
    // The receiver's set-up has no signal of its own: send until the first datagram counts.
    auto first = receiver.candidates.wait_for(1, 0s);
    // Each round sends once and waits up to 20 ms, so device 0's address may come in several times
    // before the loop ends.
    for (auto deadline = Clock::now() + 10s; first.empty() && Clock::now() < deadline;) {
        send_datagram(device(0), group, "any content");
        first = receiver.candidates.wait_for(1, 20ms);
    }
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first[0], device(0).address());

    send_datagram(device(0), group, std::string(1024, '\0'), announcer_address);
    // Sent to device 1's own address rather than the group: the receiver has to accept unicast on
    // the port as well.
    send_datagram(device(2), udp::endpoint(device(1).address(), multicast_port), "direct");
    send_datagram(device(1), group, "own", device(1).address());  // comes back through loopback
    const std::set<asio::ip::address> expected = {device(0).address(), announcer_address,
                                                  device(2).address(), device(1).address()};
    // Comparing as sets ignores order and the repeats from the loop above. An unexpected address
    // keeps the sets unequal, so the wait times out and the check below fails.
    auto all = receiver.candidates.wait_until([&](const auto& items) {
        return std::set<asio::ip::address>(items.begin(), items.end()) == expected;
    });
    EXPECT_EQ(std::set<asio::ip::address>(all.begin(), all.end()), expected);

    receiver.abort();
    // The kernel drops a membership when its socket closes, so the group list is read only after
    // the task has ended.
    ASSERT_TRUE(receiver.ended_and_released());
    auto groups = device(1).exec({"ip", "maddr", "show", "dev", "eth0"});
    EXPECT_EQ(groups.output.find("224.0.0.69"), std::string::npos) << groups.output;
}

TEST_F(MulticastNetwork, AnnouncementsReachTheOtherDevicesReceiver) {
    RunningReceiver receiver(device(1), device(1).address());
    netns::DeviceContext announcer(device(0));
    asio::co_spawn(announcer.context(), multicast_announcer(announcer_address, 20ms),
                   asio::detached);
    auto got = receiver.candidates.wait_for(2);
    ASSERT_EQ(got.size(), 2u);
    // The same address twice: repeated announcements are passed on, not filtered out.
    EXPECT_EQ(got[0], announcer_address);
    EXPECT_EQ(got[1], announcer_address);
}

// A set-up that fails is logged once and tried again at the listener's pace until it holds:
// the port held for a moment by a socket without reuse, the selected address not there yet.
TEST_F(MulticastNetwork, ReceiverSetUpFailuresAreLoggedAndTriedAgain) {
    struct Case {
        const char* name;
        bool hold_port;
        const char* selected;
        const char* line;
    };
    // Each case breaks one step alone. The first selects device 1's own address, so just the port
    // is in the way; the second leaves the port free, so the bind works and the join fails.
    const Case cases[] = {
        {"port taken without reuse", true, "192.0.2.2",
         "error couldn't bind socket, Address already in use (os error 98)\n"},
        {"address of no interface", false, "192.0.2.200",
         "error couldn't join multicast group, No such device (os error 19)\n"},
    };
    const udp::endpoint group(multicast_group, multicast_port);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        netns::DeviceContext holder(device(1));
        // Optional so that the socket can be opened and closed on the holder's thread, inside
        // device 1's network, where it competes for the same port as the receiver.
        std::optional<udp::socket> held;
        if (c.hold_port) {
            std::promise<void> bound;
            asio::post(holder.context(), [&] {
                held.emplace(holder.context(),
                             udp::endpoint(asio::ip::address_v4::any(), multicast_port));
                bound.set_value();
            });
            // The port must be taken before the receiver starts, or its first bind would succeed
            // and log nothing.
            bound.get_future().wait();
        }
        testing::LogCapture log(multicast_log());
        RunningReceiver receiver(device(1), asio::ip::make_address_v4(c.selected));
        EXPECT_EQ(log.wait_for(c.line, 1, 10s), 1u) << log.text();

        if (c.hold_port) {
            std::promise<void> released;
            asio::post(holder.context(), [&] {
                held.reset();
                released.set_value();
            });
            released.get_future().wait();
        } else {
            // The address stays on device 1 after this case, so a later case could not count on
            // its absence.
            auto added = device(1).exec({"ip", "addr", "add", "192.0.2.200/24", "dev", "eth0"});
            ASSERT_TRUE(added.ok()) << added.output;
        }
        auto heard = receiver.candidates.wait_for(1, 0s);
        for (auto deadline = Clock::now() + 10s; heard.empty() && Clock::now() < deadline;) {
            send_datagram(device(0), group, "any content");
            heard = receiver.candidates.wait_for(1, 20ms);
        }
        EXPECT_FALSE(heard.empty()) << "nothing heard once the set-up could succeed";
        EXPECT_FALSE(receiver.ended()) << "the receiver gave up";
        // With no time to wait this just counts: one match means that the retries since the first
        // failure added no second line.
        EXPECT_EQ(log.wait_for(c.line, 2, 0ms), 1u) << "logged once: " << log.text();
        receiver.abort();
        EXPECT_TRUE(receiver.ended_and_released());
    }
}

}  // namespace
}  // namespace tavirin::discovery
