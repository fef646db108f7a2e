// Frames over a real loopback connection: splitting, joining, ends of stream, refusals.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "api2/message_id.hpp"
#include "backend/api2/api2_fixture.hpp"
#include "text_limit.hpp"

namespace tavirin::api2::testing {
namespace {

class FrameTest : public Api2Test {
protected:
    void SetUp() override {
        auto [a, b] = tcp_pair();
        near = make_stream(a);
        far = make_stream(b);
    }
    Stream near;
    Stream far;
};

TEST_F(FrameTest, WorkedExamplesTravelAsTheirBytes) {
    struct Case {
        Msg msg;
        std::vector<std::uint8_t> frame;
    };
    const Case cases[] = {
        {set_name(5, "a"), bytes({0x00, 0x00, 0x00, 0x05, 0x08, 0x05, 0x42, 0x01, 0x61})},
        // Id 0 and no inner encode to nothing: the frame is its length alone.
        {Msg(), bytes({0x00, 0x00, 0x00, 0x00})},
        // The first id a process hands out is 0, which the encoding leaves out.
        {set_name(0, "a"), bytes({0x00, 0x00, 0x00, 0x03, 0x42, 0x01, 0x61})},
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> frame;
        ASSERT_FALSE(encode_frame(c.msg, frame));
        EXPECT_EQ(frame, c.frame);

        write_raw(near.writer, c.frame);
        auto got = recv(far.reader);
        ASSERT_TRUE(got) << got.error().text();
        EXPECT_EQ(got->id(), c.msg.id());
        EXPECT_EQ(got->inner_case(), c.msg.inner_case());
        EXPECT_EQ(got->set_name_pub(), c.msg.set_name_pub());
    }
}

TEST_F(FrameTest, FrameSplitOverSeveralWritesIsOneMessage) {
    std::vector<std::uint8_t> frame;
    ASSERT_FALSE(encode_frame(set_name(77, std::string(300, 'x')), frame));
    auto reading = async::spawn(rt(), recv_msg(far.reader));
    // Byte by byte through the length, then the body in two pieces.
    for (std::size_t i = 0; i < 4; ++i) write_raw(near.writer, {frame[i]});
    write_raw(near.writer, {frame.begin() + 4, frame.begin() + 100});
    write_raw(near.writer, {frame.begin() + 100, frame.end()});
    auto got = reading.wait().value();
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->id(), 77u);
    EXPECT_EQ(got->set_name_pub(), std::string(300, 'x'));
}

TEST_F(FrameTest, TwoFramesInOneSegmentAreReadInTurn) {
    std::vector<std::uint8_t> first;
    std::vector<std::uint8_t> second;
    ASSERT_FALSE(encode_frame(set_name(1, "one"), first));
    ASSERT_FALSE(encode_frame(set_name(2, "two"), second));
    std::vector<std::uint8_t> both = first;
    both.insert(both.end(), second.begin(), second.end());
    write_raw(near.writer, both);

    auto got = recv(far.reader);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->set_name_pub(), "one");
    // Whatever the first read fetched beyond the first frame is still there, untouched.
    auto rest = far.reader.buffered();
    EXPECT_TRUE(std::equal(rest.begin(), rest.end(), second.begin(), second.end()) || rest.empty());
    got = recv(far.reader);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->id(), 2u);
    EXPECT_EQ(got->set_name_pub(), "two");
}

TEST_F(FrameTest, EndOfStreamInsideAFrameOrBeforeOne) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> sent;
    };
    const Case cases[] = {
        {"before any byte", {}},
        {"inside the length", bytes({0x00, 0x00})},
        {"inside the body", bytes({0x00, 0x00, 0x00, 0x0A, 0x08, 0x05, 0x42})},
    };
    for (const auto& c : cases) {
        SetUp();
        if (!c.sent.empty()) write_raw(near.writer, c.sent);
        near = Stream();  // closes our end
        auto got = recv(far.reader);
        ASSERT_FALSE(got) << c.what;
        EXPECT_EQ(got.error().kind(), FrameError::Kind::UnexpectedEof) << c.what;
    }
}

TEST_F(FrameTest, EndOfStreamBetweenFramesFailsTheNextRead) {
    send(near.writer, set_name(3, "last"));
    near = Stream();
    ASSERT_TRUE(recv(far.reader));
    auto got = recv(far.reader);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), FrameError::Kind::UnexpectedEof);
}

TEST_F(FrameTest, LengthOverTheLimitFailsBeforeReading) {
    const std::uint32_t over = max_frame_len + 1;
    for (std::uint32_t len : {over, std::uint32_t{0xFFFFFFFF}}) {
        SetUp();
        // Under ASan a reservation of the announced length would itself fail the test.
        write_raw(near.writer, bytes({int(len >> 24), int((len >> 16) & 0xFF),
                                      int((len >> 8) & 0xFF), int(len & 0xFF), 0x08, 0x01}));
        auto got = recv(far.reader);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind(), FrameError::Kind::InvalidData);
        EXPECT_EQ(far.reader.buffered().size(), 2u) << "nothing read beyond the length";
    }
}

TEST_F(FrameTest, UndecodableMessageIsInvalidDataWithTheDecoderText) {
    // OpenControlReq whose device_name is not UTF-8.
    write_raw(near.writer, bytes({0x00, 0x00, 0x00, 0x05, 0x1A, 0x03, 0x12, 0x01, 0xFF}));
    auto got = recv(far.reader);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), FrameError::Kind::InvalidData);
    EXPECT_EQ(got.error().text(),
              "failed to decode Protobuf message: ControlReq.device_name: Msg.inner: invalid "
              "string value: data is not UTF-8 encoded");
    EXPECT_EQ(got.error().to_ta_error(), TaError::other(got.error().text()));
}

TEST_F(FrameTest, WritingToAClosedPeerFailsWithoutSigpipe) {
    far = Stream();
    // The first writes may still be accepted by the kernel; the peer's reset ends them.
    std::optional<FrameError> failed;
    for (int i = 0; i < 1000 && !failed; ++i) {
        failed = run(send_msg(near.writer, set_name(1, std::string(64 * 1024, 'z'))));
    }
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->kind(), FrameError::Kind::Io);
    EXPECT_EQ(failed->to_ta_error().kind(), TaError::Kind::Other);
}

TEST_F(FrameTest, MessageOverTheLimitIsNotWritten) {
    auto failed = run(send_msg(near.writer, set_name(1, std::string(max_frame_len, 'z'))));
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->kind(), FrameError::Kind::InvalidData);
    // Nothing went out: the connection still carries whole frames.
    send(near.writer, set_name(2, "fine"));
    auto got = recv(far.reader);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->set_name_pub(), "fine");
}

// The longest text the window lets a user send fits one frame with the largest id and time its
// request can carry; a few bytes more do not, so the bound is not far below what a frame holds.
TEST(TextLimit, TheLongestTextFitsOneFrame) {
    auto request = [](std::size_t text_bytes) {
        Msg msg;
        msg.set_id(std::numeric_limits<std::uint64_t>::max());
        auto* req = msg.mutable_send_message_req();
        req->mutable_ts()->set_inner(std::numeric_limits<std::uint64_t>::max());
        req->set_text(std::string(text_bytes, 'x'));
        return msg;
    };
    std::vector<std::uint8_t> frame;
    EXPECT_FALSE(encode_frame(request(max_text_bytes), frame));
    EXPECT_TRUE(encode_frame(request(max_text_bytes + 64), frame));
}

TEST(MessageId, EachTakeIsTheNext) {
    std::uint64_t first = next_message_id();
    EXPECT_EQ(next_message_id(), first + 1);
    EXPECT_EQ(next_message_id(), first + 2);
}

}  // namespace
}  // namespace tavirin::api2::testing
