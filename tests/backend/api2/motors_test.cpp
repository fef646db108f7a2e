// A live control connection: two records joined over loopback, or one record and a scripted
// peer. Whether a writer runs shows in the record's outgoing subscriptions: it holds the only
// one.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "api2/api2.hpp"
#include "backend/api2/api2_fixture.hpp"
#include "core/memory_stream.hpp"

namespace tavirin::api2::testing {
namespace {

class MotorsTest : public Api2Test {
protected:
    std::shared_ptr<Api2> record(DeviceId id) { return Api2::create(rt(), {}, id); }

    static std::size_t writers(const Api2& record) { return record.outgoing().receiver_count(); }
};

TEST_F(MotorsTest, MessagesCrossInOrderOnlyWhileAttached) {
    auto a = record(1);
    auto b = record(2);
    auto [sa, sb] = tcp_pair();
    a->send(set_name(10, "before any connection"));
    auto b_incoming = b->subscribe();
    auto a_incoming = a->subscribe();
    auto ca = a->attach({make_stream(sa), loopback});
    // Sent before the writer ever ran: the subscription exists from attach() on.
    a->send(set_name(11, "first"));
    a->send(set_name(12, "second"));
    auto cb = b->attach({make_stream(sb), loopback});
    b->send(set_name(13, "back"));

    for (std::uint64_t id : {11u, 12u}) {
        auto got = next_within(b_incoming);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->id(), id);
    }
    auto back = next_within(a_incoming);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->set_name_pub(), "back");
    EXPECT_FALSE(ca->is_closed());
    EXPECT_EQ(ca->peer_address(), loopback);
}

TEST_F(MotorsTest, ControlConnectionsProbeAnIdlePeer) {
    auto a = record(1);
    auto [sa, sb] = tcp_pair();
    int fd = sa->socket().native_handle();
    auto ca = a->attach({make_stream(sa), loopback});
    auto option = [fd](int level, int name) {
        int value = -1;
        socklen_t len = sizeof value;
        EXPECT_EQ(::getsockopt(fd, level, name, &value, &len), 0);
        return value;
    };
    EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), 15);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), 5);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPCNT), 3);
}

TEST_F(MotorsTest, ReleasingOneHandleEndsBothMotorsOnBothSides) {
    auto a = record(1);
    auto b = record(2);
    auto [sa, sb] = tcp_pair();
    auto ca = a->attach({make_stream(sa), loopback});
    auto cb = b->attach({make_stream(sb), loopback});
    auto a_closed = ca->closed();
    ASSERT_EQ(writers(*a), 1u);
    ASSERT_EQ(writers(*b), 1u);

    cb.reset();
    // Our own side: the reader ended (closed is gone with it) and the writer with it.
    EXPECT_TRUE(wait_until([&] { return writers(*b) == 0; }));
    // The peer reads the end of our stream: its reader ends, aborts its writer, says closed.
    EXPECT_TRUE(wait_until([&] { return reads_closed(a_closed) && writers(*a) == 0; }));
    EXPECT_TRUE(a_closed.get()) << "the reader says yes before it goes";
}

TEST_F(MotorsTest, PeerClosingTheSocketEndsBothMotors) {
    auto a = record(1);
    auto [sa, sb] = tcp_pair();
    auto ca = a->attach({make_stream(sa), loopback});
    sb.reset();
    EXPECT_TRUE(wait_until([&] { return ca->is_closed() && writers(*a) == 0; }));
}

TEST_F(MotorsTest, StopSignalEndsBothMotorsAndThePeerReadsTheEnd) {
    auto a = record(1);
    auto [sa, sb] = tcp_pair();
    auto ca = a->attach({make_stream(sa), loopback});
    Stream peer = make_stream(sb);
    ca->stop_signal().send(true);
    EXPECT_TRUE(wait_until([&] { return ca->is_closed() && writers(*a) == 0; }));
    auto end = recv_within(peer.reader);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->error().kind(), FrameError::Kind::UnexpectedEof);
}

TEST_F(MotorsTest, BadFrameFromThePeerClosesTheConnection) {
    auto a = record(1);
    auto [sa, sb] = tcp_pair();
    auto ca = a->attach({make_stream(sa), loopback});
    Stream peer = make_stream(sb);
    write_raw(peer.writer, bytes({0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_TRUE(wait_until([&] { return ca->is_closed() && writers(*a) == 0; }));
}

TEST_F(MotorsTest, WriterEndsWhenItFallsMoreThan128Behind) {
    auto a = record(1);
    // A peer that takes at most 1 KiB before it reads: the first message holds the writer up.
    auto [sa, sb] = memory_stream_pair(1024);
    auto ca = a->attach({make_stream(sa), loopback});
    Stream peer = make_stream(sb);
    a->send(set_name(1, std::string(4096, 'x')));
    for (int i = 0; i < 200; ++i) a->send(set_name(2 + i, "queued"));

    int frames = 0;
    for (;;) {
        auto got = recv_within(peer.reader);
        ASSERT_TRUE(got) << "the writer neither wrote nor ended";
        if (!*got) {
            EXPECT_EQ(got->error().kind(), FrameError::Kind::UnexpectedEof);
            break;
        }
        ++frames;
    }
    EXPECT_LT(frames, 201) << "the lagging writer sent what was still queued";
    EXPECT_EQ(writers(*a), 0u);
    EXPECT_FALSE(ca->is_closed()) << "half closed: our reader waits for the peer";
}

TEST_F(MotorsTest, MessageTooLongForAFrameIsSkipped) {
    auto a = record(1);
    auto [sa, sb] = tcp_pair();
    auto ca = a->attach({make_stream(sa), loopback});
    Stream peer = make_stream(sb);
    a->send(set_name(1, std::string(max_frame_len, 'x')));
    a->send(set_name(2, "next"));
    auto got = recv_within(peer.reader);
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->id(), 2u);
    EXPECT_EQ(writers(*a), 1u);
}

TEST_F(MotorsTest, DroppingTheRecordEndsItsWriter) {
    auto a = record(1);
    auto [sa, sb] = tcp_pair();
    auto ca = a->attach({make_stream(sa), loopback});
    Stream peer = make_stream(sb);
    a.reset();
    // Its handlers are aborted, the outgoing channel closes, and the writer ends.
    auto end = recv_within(peer.reader);
    ASSERT_TRUE(end);
    ASSERT_FALSE(*end);
    EXPECT_EQ(end->error().kind(), FrameError::Kind::UnexpectedEof);
}

}  // namespace
}  // namespace tavirin::api2::testing
