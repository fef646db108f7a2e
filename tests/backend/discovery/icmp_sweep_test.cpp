/*
 * Checks the ping sweep: which addresses it asks, in what order and when, which replies it yields
 * and when it ends. Most tests poll a sweep on a fake clock that jumps over each wait, so seconds
 * of sweeping take no real time. The sweep sends through a fake socket, the test's responder
 * queues replies, and the sweep reads them back on a later poll. What was sent stays in the shared
 * network, where the tests count requests and compare times. The last test runs the awaitable
 * interface on the real clock instead.
 */
#include "discovery/icmp_sweep.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <set>

#include "discovery/log.hpp"
#include "fake_icmp.hpp"
#include "log_capture.hpp"
#include "support/real_io_errors.hpp"

namespace tavirin::discovery {
namespace {

using namespace std::chrono_literals;
using asio::ip::address_v4;
using asio::ip::make_address_v4;
using testing::FakeClock;
using testing::FakeIcmpSocket;
using testing::FakeNetwork;

net::Ipv4Range range_of(const char* address, std::uint8_t prefix_len) {
    return net::ipv4_host_range(net::ipv4_network(make_address_v4(address), prefix_len).address,
                                prefix_len);
}

// Polls a sweep to its end on the fake clock, jumping over each wait.
struct Run {
    // In the order of the polls, with duplicates kept, so that a host yielded twice can be seen.
    std::vector<address_v4> yielded;
    std::chrono::milliseconds ended_at{};
};

struct SweepFixture {
    FakeClock clock;
    std::shared_ptr<FakeNetwork> network = std::make_shared<FakeNetwork>();

    // The network and the sweeps keep pointing to this clock, so the fixture must stay in place
    // and outlive the sweeps made from it.
    SweepFixture() { network->clock = &clock; }

    IcmpSweep sweep(net::Ipv4Range range, std::uint8_t limit = 10,
                    IcmpSweep::duration timeout = 1s) {
        return IcmpSweep(std::make_unique<FakeIcmpSocket>(network), range, timeout, limit, clock);
    }

    // A poll gives an address, a wait or the end. An address is collected, a wait moves the clock
    // to the time it names, and the end stops the loop.
    Run run(IcmpSweep& sweep) {
        Run run;
        // The bound turns a sweep that never ends into a failure instead of a hang. It leaves
        // ample room for the largest sweep here, of 65536 addresses.
        for (int polls = 0; polls < 1'000'000; ++polls) {
            auto poll = sweep.poll_next();
            if (auto* address = std::get_if<address_v4>(&poll)) {
                run.yielded.push_back(*address);
            } else if (auto* pending = std::get_if<IcmpSweep::Pending>(&poll)) {
                if (pending->until) clock.advance_to(*pending->until);
            } else {
                run.ended_at = clock.elapsed();
                // Polling once more after the end must give the end again.
                EXPECT_TRUE(std::holds_alternative<IcmpSweep::Ended>(sweep.poll_next()));
                return run;
            }
        }
        ADD_FAILURE() << "the sweep did not end";
        return run;
    }

    // Every request to one of `alive` is answered at once by that host.
    void answer_from(std::set<address_v4> alive) {
        // The set is captured by value because the responder outlives this call.
        network->responder = [alive](FakeNetwork& net, const testing::SentRequest& request) {
            if (alive.count(request.to)) {
                auto packet = testing::echo_reply_packet(request.to, request.to, request.attempt);
                // The reply is due at the moment of the request, so it can be read without moving
                // the clock.
                packet.arrives = request.at;
                net.inbox.push_back(packet);
            }
        };
    }
};

TEST(IcmpSweep, SilentNetworkEndsAfterTenPassesInAboutNineSeconds) {
    SweepFixture f;
    auto sweep = f.sweep(range_of("192.168.1.20", 24));
    auto run = f.run(sweep);

    EXPECT_TRUE(run.yielded.empty());
    // Passes 1 and 2 go out at 0 s and pass n at n - 2 s, so pass 10 goes out at 8 s. One more
    // timeout of 1 s for late replies makes 9 s.
    EXPECT_EQ(run.ended_at, 9s);
    auto attempts = f.network->attempts_by_address();
    ASSERT_EQ(attempts.size(), 256u);
    EXPECT_EQ(attempts.begin()->first, make_address_v4("192.168.1.0"));
    EXPECT_EQ(attempts.rbegin()->first, make_address_v4("192.168.1.255"));
    std::vector<std::uint16_t> one_to_ten{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    for (const auto& [address, sent] : attempts) ASSERT_EQ(sent, one_to_ten) << address;
    // Passes 1 and 2 back to back, then one pass a second; each pass in address order.
    for (std::size_t i = 0; i < f.network->sent.size(); ++i) {
        const auto& request = f.network->sent[i];
        // The first two passes are at 0 s, the third at 1 s and the tenth at 8 s.
        auto pass_at = request.attempt <= 2 ? 0s : std::chrono::seconds(request.attempt - 2);
        ASSERT_EQ(request.at - FakeClock::time_point{}, pass_at) << i;
        // A pass covers 256 addresses, so the index modulo 256 is the last byte of the address if
        // no pass skips or reorders any.
        ASSERT_EQ(request.to.to_uint() & 0xff, i % 256) << i;
    }
}

TEST(IcmpSweep, NetworkWhereAllAnswerEndsAtOnce) {
    SweepFixture f;
    auto range = range_of("192.0.2.0", 24);
    std::set<address_v4> all;
    // The counter is a wider-than-needed plain integer only in meaning: it runs over both ends of
    // the range, 256 addresses in all.
    for (auto a = range.first.to_uint(); a <= range.last.to_uint(); ++a) all.insert(address_v4(a));
    f.answer_from(all);
    auto sweep = f.sweep(range);
    auto run = f.run(sweep);

    EXPECT_EQ(run.ended_at, 0s);
    EXPECT_EQ(f.network->sent.size(), 256u);  // no second pass
    EXPECT_EQ(std::set<address_v4>(run.yielded.begin(), run.yielded.end()), all);
    // The set above hides duplicates, so the count shows that no address is yielded twice.
    EXPECT_EQ(run.yielded.size(), 256u);
    // The reply read last is yielded first.
    EXPECT_EQ(run.yielded.front(), range.last);
}

TEST(IcmpSweep, SmallestNetworks) {
    struct Case {
        const char* address;
        std::uint8_t prefix_len;
        std::set<address_v4> alive;
        std::size_t requests;
        std::chrono::milliseconds ends_at;
    };
    auto a = [](const char* text) { return make_address_v4(text); };
    // An address that answers is asked once and a silent one ten times, which gives 1 + 10
    // requests for the mixed pair. One silent address is enough to keep the sweep going for the
    // full 9 s. Prefix 32 is a single address and prefix 31 a pair.
    const Case cases[] = {
        {"192.0.2.7", 32, {}, 10, 9s},
        {"192.0.2.7", 32, {a("192.0.2.7")}, 1, 0s},
        {"192.0.2.7", 31, {}, 20, 9s},
        {"192.0.2.7", 31, {a("192.0.2.6")}, 1 + 10, 9s},
        {"192.0.2.7", 31, {a("192.0.2.6"), a("192.0.2.7")}, 2, 0s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.address << "/" << int(c.prefix_len) << " with "
                                          << c.alive.size() << " answering");
        SweepFixture f;
        f.answer_from(c.alive);
        auto sweep = f.sweep(range_of(c.address, c.prefix_len));
        auto run = f.run(sweep);
        EXPECT_EQ(std::set<address_v4>(run.yielded.begin(), run.yielded.end()), c.alive);
        EXPECT_EQ(run.yielded.size(), c.alive.size());
        EXPECT_EQ(f.network->sent.size(), c.requests);
        EXPECT_EQ(run.ended_at, c.ends_at);
    }
}

TEST(IcmpSweep, EveryAcceptedReplyIsYielded) {
    // Replies that take half a second: both back-to-back passes are answered before the
    // first read, so the host is yielded twice.
    SweepFixture f;
    auto host = make_address_v4("192.0.2.2");
    f.network->responder = [&](FakeNetwork& net, const testing::SentRequest& request) {
        if (request.to != host) return;
        auto packet = testing::echo_reply_packet(host, host, request.attempt);
        // Both requests go out at 0 s, so both replies are due at 500 ms, before the wait of 1 s
        // is over.
        packet.arrives = request.at + 500ms;
        net.inbox.push_back(packet);
    };
    auto sweep = f.sweep(range_of("192.0.2.0", 30));
    auto run = f.run(sweep);
    EXPECT_EQ(run.yielded, (std::vector<address_v4>{host, host}));
    // Once the replies are read the host is left out of later passes, while the three silent
    // addresses keep the sweep going to 9 s.
    EXPECT_EQ(f.network->attempts_by_address()[host], (std::vector<std::uint16_t>{1, 2}));
    EXPECT_EQ(run.ended_at, 9s);
}

TEST(IcmpSweep, OnlyRepliesFromAndAboutSweptAddressesCount) {
    SweepFixture f;
    testing::LogCapture log(ping_sweep_log());

    auto inside = make_address_v4("192.0.2.2");
    auto outside = make_address_v4("198.51.100.9");
    f.network->responder = [&](FakeNetwork& net, const testing::SentRequest& request) {
        // One request sets off all five bad packets, so each kind arrives once.
        if (request.attempt != 1 || request.to != inside) return;
        net.inbox.push_back(testing::echo_reply_packet(outside, inside));  // foreign sender
        net.inbox.push_back(testing::echo_reply_packet(inside, outside));  // foreign payload
        auto unreachable = testing::echo_reply_packet(inside, inside);
        // The ICMP message starts at byte 20, after the IP header: type 3 and code 1 are what the
        // log line below repeats.
        unreachable.bytes[20] = 3;
        unreachable.bytes[21] = 1;
        net.inbox.push_back(unreachable);
        auto unmarked = testing::echo_reply_packet(inside, inside);
        // Byte 28 is byte 8 of the message, the place of the marker.
        unmarked.bytes[28] = 9;
        net.inbox.push_back(unmarked);
        auto short_packet = testing::echo_reply_packet(inside, inside);
        // The header still declares 52 bytes, but only 40 are received.
        short_packet.bytes.resize(40);
        net.inbox.push_back(short_packet);
    };
    auto sweep = f.sweep(range_of("192.0.2.0", 30), 3);
    auto run = f.run(sweep);

    EXPECT_TRUE(run.yielded.empty());
    // A packet counted as an answer would take its address out of the later passes and leave fewer
    // than 12 requests.
    EXPECT_EQ(f.network->sent.size(), 4u * 3u);  // nothing counted as an answer
    auto text = log.text();
    EXPECT_NE(text.find("info not echo reply, but 3, 1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("error payload has not what we put there\n"), std::string::npos) << text;
    EXPECT_NE(text.find("info short packet\n"), std::string::npos) << text;
    // An empty socket is no read error.
    EXPECT_EQ(text.find("read error"), std::string::npos) << text;
}

TEST(IcmpSweep, LimitZeroSweepsUntilEveryAddressAnswered) {
    SweepFixture f;
    auto late = make_address_v4("192.0.2.1");
    f.network->responder = [&](FakeNetwork& net, const testing::SentRequest& request) {
        // Silence through attempt 14 takes the sweep past the usual limit of 10. The packet keeps
        // its default arrival time, the clock's start, so it is due at once.
        if (request.attempt >= 15) net.inbox.push_back(testing::echo_reply_packet(late, late));
    };
    auto unlimited = f.sweep(range_of("192.0.2.1", 32), 0);
    auto run = f.run(unlimited);
    EXPECT_EQ(run.yielded, std::vector<address_v4>{late});
    EXPECT_EQ(f.network->sent.size(), 15u);
    EXPECT_EQ(run.ended_at, 14s);  // pass 15 at 13 s, read after its wait

    SweepFixture g;
    // The same responder under a limit of 10 is never asked a 15th time, so nothing is yielded. It
    // refers to `late`, which is still in scope.
    g.network->responder = f.network->responder;
    auto limited = g.sweep(range_of("192.0.2.1", 32), 10);
    EXPECT_TRUE(g.run(limited).yielded.empty());
}

TEST(IcmpSweep, FailedSendsGoFirstInTheNextPassNoBufferSpaceFirst) {
    SweepFixture f;
    int sends = 0;
    f.network->send_error = [&](address_v4 to) -> std::error_code {
        // A pass over these four addresses makes four sends, so the count passes 4 with the first
        // send of pass 2.
        if (++sends > 4) return {};  // only pass 1 fails
        if (to == make_address_v4("192.0.2.1")) {
            return asio::error::host_unreachable;
        }
        if (to == make_address_v4("192.0.2.3")) {
            return asio::error::no_buffer_space;
        }
        return {};
    };
    auto sweep = f.sweep(range_of("192.0.2.0", 30), 2);
    f.run(sweep);
    std::vector<std::string> order;
    for (const auto& request : f.network->sent) order.push_back(request.to.to_string());
    // Failed sends are missing from the record, so pass 1 shows two addresses. Pass 2 starts with
    // .3, which met the full buffer, then .1, which was unreachable, and then goes through the
    // rest in address order.
    EXPECT_EQ(order, (std::vector<std::string>{
                         "192.0.2.0", "192.0.2.2",                            // pass 1
                         "192.0.2.3", "192.0.2.1", "192.0.2.0", "192.0.2.2",  // pass 2
                     }));
}

TEST(IcmpSweep, ReadErrorEndsTheDrainButNotThePoll) {
    SweepFixture f;
    // The network reports this error once, so the read after the single request fails and the
    // sweep must still come to its end.
    f.network->read_error = test_support::real_connection_refused();
    auto sweep = f.sweep(range_of("192.0.2.0", 32), 1);
    auto run = f.run(sweep);
    EXPECT_EQ(f.network->sent.size(), 1u);
    // With a limit of 1 there is no further pass to wait for, so the clock does not move.
    EXPECT_EQ(run.ended_at, 0s);
}

TEST(IcmpSweep, LargestSweepReachesEveryAddressOfASlash16) {
    SweepFixture f;
    // The prefix of 8 is narrowed to the /16 around the address, which is 65536 addresses. A limit
    // of 1 keeps it to one request for each.
    auto sweep = f.sweep(sweep_range(make_address_v4("10.20.30.40"), 8), 1);
    f.run(sweep);
    ASSERT_EQ(f.network->sent.size(), 65536u);
    EXPECT_EQ(f.network->sent.front().to, make_address_v4("10.20.0.0"));
    EXPECT_EQ(f.network->sent.back().to, make_address_v4("10.20.255.255"));
}

TEST(SweepRange, NetworksWiderThanSlash16ShrinkToTheOwnSlash16) {
    // A wider range is refused before any socket is opened.
    auto too_wide = IcmpSweep::open(range_of("10.0.0.0", 15), 1s, 10);
    ASSERT_FALSE(too_wide.ok());
    EXPECT_EQ(too_wide.error(), TaError::other("too many addresses to sweep"));

    struct Case {
        const char* address;
        std::uint8_t prefix_len;
        const char* first;
        const char* last;
    };
    const Case cases[] = {
        {"192.168.1.20", 24, "192.168.1.0", "192.168.1.255"},
        {"172.16.40.1", 16, "172.16.0.0", "172.16.255.255"},
        {"10.20.30.40", 8, "10.20.0.0", "10.20.255.255"},
        {"10.20.30.40", 0, "10.20.0.0", "10.20.255.255"},
        {"10.20.30.40", 32, "10.20.30.40", "10.20.30.40"},
    };
    for (const auto& c : cases) {
        auto range = sweep_range(make_address_v4(c.address), c.prefix_len);
        EXPECT_EQ(range.first, make_address_v4(c.first)) << c.address << "/" << int(c.prefix_len);
        EXPECT_EQ(range.last, make_address_v4(c.last)) << c.address << "/" << int(c.prefix_len);
    }
}

TEST(IcmpSweep, StreamYieldsThenEndsOnTheSteadyClock) {
    auto network = std::make_shared<FakeNetwork>();
    // The sweep below is given no clock and the network stamps its requests with the steady one,
    // so waits here take real time.
    network->clock = &SweepClock::steady();
    auto host = make_address_v4("192.0.2.2");
    network->responder = [&](FakeNetwork& net, const testing::SentRequest& request) {
        if (request.to == host && request.attempt == 3) {
            net.inbox.push_back(testing::echo_reply_packet(host, host, 3));
        }
    };
    // With a timeout of 5 ms and four passes the waits add up to about 15 ms.
    IcmpSweep sweep(std::make_unique<FakeIcmpSocket>(network), range_of("192.0.2.0", 30), 5ms, 4);
    asio::io_context io;
    std::vector<address_v4> yielded;
    bool ended = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            while (auto address = co_await sweep.next()) yielded.push_back(*address);
            ended = true;
        },
        asio::detached);
    // Ten seconds is only the upper bound: the call returns as soon as the coroutine is done.
    io.run_for(10s);
    EXPECT_TRUE(ended);
    EXPECT_EQ(yielded, std::vector<address_v4>{host});
    // The reply to attempt 3 stops further requests to the host, while a silent address is asked
    // in all four passes.
    EXPECT_EQ(network->attempts_by_address()[host], (std::vector<std::uint16_t>{1, 2, 3}));
    EXPECT_EQ(network->attempts_by_address()[make_address_v4("192.0.2.0")].size(), 4u);
}

}  // namespace
}  // namespace tavirin::discovery
