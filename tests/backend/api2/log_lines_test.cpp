// What the motors, the handlers and the record say about their ends.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api2/api2.hpp"
#include "backend/api2/api2_fixture.hpp"
#include "backend/api2/log_capture.hpp"

namespace tavirin::api2::testing {
namespace {

class LogLinesTest : public Api2Test {
protected:
    // Works on the prefix because the sink puts the level name first in each line.
    bool has_error() const {
        auto lines = log.lines();
        return std::any_of(lines.begin(), lines.end(),
                           [](const std::string& l) { return l.starts_with("error"); });
    }
    LogCapture log;
};

TEST_F(LogLinesTest, PeerClosingEndsTheMotorsWithoutAnErrorLine) {
    auto record = Api2::create(rt(), {}, 1);
    auto [ours, theirs] = tcp_pair();
    // The handle has to be kept although nothing reads it: letting it go ends both motors by
    // itself, and the test would no longer show what the peer's close does.
    auto connection = record->attach({make_stream(ours), loopback});
    theirs.reset();
    // Both motors must have ended before the checks below: a line that is absent proves nothing
    // while a motor can still write it.
    ASSERT_TRUE(wait_until([&] {
        return log.has("trace [reader_motor][127.0.0.1] terminating") &&
               log.has("trace [writer_motor][127.0.0.1] terminating");
    }));
    EXPECT_TRUE(log.has("trace [reader_motor][127.0.0.1] starting"));
    EXPECT_FALSE(log.has("trace [reader_motor][127.0.0.1] received close signal"));
    EXPECT_FALSE(has_error());
}

// However the peer ends the connection, the reader names why it ended: a cut and a goodbye
// look alike otherwise.
TEST_F(LogLinesTest, ReaderNamesWhyItEnded) {
    struct Case {
        const char* name;
        std::function<void(const std::shared_ptr<TcpStream>&)> end;
        std::string reason;
    };
    // The first case does nothing itself, since the loop drops the peer's stream after each action
    // and that alone is a plain close. The other two act before that drop, so their reason is the
    // one the reader meets first.
    const std::vector<Case> cases = {
        {"closed", [](const std::shared_ptr<TcpStream>&) {}, "unexpected end of stream"},
        {"reset",
         [](const std::shared_ptr<TcpStream>& theirs) {
             // A close with nothing lingering resets the connection (a socket's destructor
             // would clear the option first).
             theirs->socket().set_option(asio::socket_base::linger(true, 0));
             theirs->socket().close();
         },
         "Connection reset by peer (os error 104)"},
        {"over-long frame",
         [this](const std::shared_ptr<TcpStream>& theirs) {
             StreamWriter writer(theirs);
             // The four bytes are the frame's length, high byte first: 0x7fffffff is 2147483647,
             // above the limit of 16777216, so the reader gives up without any body being sent.
             write_raw(writer, bytes({0x7f, 0xff, 0xff, 0xff}));
         },
         "frame of 2147483647 bytes is over the limit of 16777216 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh capture for each case keeps the lines of an earlier one from satisfying the
        // wait. Declared first, it also outlives this pass's record and connection.
        LogCapture lines;
        auto record = Api2::create(rt(), {}, 1);
        auto [ours, theirs] = tcp_pair();
        auto connection = record->attach({make_stream(ours), loopback});
        c.end(theirs);
        theirs.reset();
        ASSERT_TRUE(
            wait_until([&] { return lines.has("trace [reader_motor][127.0.0.1] terminating"); }));
        // Checked without a wait of its own, so the reason has to be logged before the terminating
        // line.
        EXPECT_TRUE(lines.has("trace [reader_motor][127.0.0.1] ended, " + c.reason))
            << ::testing::PrintToString(lines.lines());
    }
}

TEST_F(LogLinesTest, StopSignalIsNamedByTheReader) {
    auto record = Api2::create(rt(), {}, 1);
    auto [ours, theirs] = tcp_pair();
    auto connection = record->attach({make_stream(ours), loopback});
    Stream peer = make_stream(theirs);
    // A frame in each direction shows in the trace with its debug form.
    record->send(set_name(4, "out"));
    send(peer.writer, set_name(5, "in"));
    // Reading the outgoing frame here shows that the writer has taken the message, so its trace
    // line can be checked below without another wait.
    ASSERT_TRUE(recv_within(peer.reader));
    ASSERT_TRUE(wait_until([&] {
        return log.has(
            "trace [reader_motor][127.0.0.1] message, Msg { id: 5, inner: Some(SetNamePub(\"in\")) "
            "}");
    }));
    EXPECT_TRUE(log.has(
        "trace [writer_motor][127.0.0.1] message Msg { id: 4, inner: Some(SetNamePub(\"out\")) }"));

    // The peer's stream stays open throughout, so the motors end because of this signal and not
    // because of an end of stream.
    connection->stop_signal().send(true);
    ASSERT_TRUE(wait_until([&] {
        return log.has("trace [reader_motor][127.0.0.1] terminating") &&
               log.has("trace [writer_motor][127.0.0.1] terminating");
    }));
    EXPECT_TRUE(log.has("trace [reader_motor][127.0.0.1] received close signal"));
    EXPECT_FALSE(has_error());
}

TEST_F(LogLinesTest, ClosePubIsOnlyLogged) {
    auto record = Api2::create(rt(), {}, 1);
    auto [ours, theirs] = tcp_pair();
    auto connection = record->attach({make_stream(ours), loopback});
    Stream peer = make_stream(theirs);
    Msg close;
    close.set_id(9);
    close.mutable_close_pub();
    send(peer.writer, close);
    ASSERT_TRUE(wait_until([&] { return log.has("debug received close_pub"); }));
    EXPECT_EQ(log.count("debug received close_pub"), 1u);
    // The peer's goodbye leaves our side open; the connection ends only when the stream does or
    // our side stops it.
    EXPECT_FALSE(connection->is_closed());
}

// Follows an ending from the record's side: each handler is first given a message, then the record
// is dropped while the connection handle and the peer both stay. What ends afterwards therefore
// ends because the record went.
TEST_F(LogLinesTest, DroppedRecordSaysSoOnceAndEveryHandlerEnds) {
    auto record = Api2::create(rt(), {}, 12345);
    auto [ours, theirs] = tcp_pair();
    auto connection = record->attach({make_stream(ours), loopback});
    Stream peer = make_stream(theirs);
    // A handler aborted before its first step says nothing: let each of them take one.
    Msg close;
    close.mutable_close_pub();
    send(peer.writer, close);
    send(peer.writer, set_name(1, "no store to rename in"));
    Msg text;
    text.set_id(2);
    // A time stamp of 0 is the epoch and still counts as present. Without one the request would
    // get no answer, and the read below would wait in vain.
    text.mutable_send_message_req()->mutable_ts()->set_inner(0);
    send(peer.writer, text);
    // The record has no storage, so the answer is an error; any answer will do, as it shows that
    // the handler ran.
    ASSERT_TRUE(recv_within(peer.reader)) << "the text handler answered";
    ASSERT_TRUE(wait_until([&] { return log.has("debug received close_pub"); }));

    record.reset();
    // has() compares whole lines, so the blank at the end of the text handler's line is part of
    // the match.
    ASSERT_TRUE(wait_until([&] {
        return log.has("trace [handle_close_pub][12345] terminating") &&
               log.has("trace [handle_set_name_pub][12345] terminating") &&
               log.has("trace [handle_send_text_message][12345] terminating ");
    }));
    EXPECT_EQ(log.count("trace [Api2][12345] dropping"), 1u);
    // With its handlers gone the outgoing channel closes, and the writer with it.
    ASSERT_TRUE(wait_until([&] { return log.has("trace [writer_motor][127.0.0.1] terminating"); }));
}

}  // namespace
}  // namespace tavirin::api2::testing
