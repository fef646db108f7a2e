// A transfer paused in the middle by one side and resumed by either: both records stop, the
// transfer then goes on and the file ends identical.
#include "e2e/backends.hpp"

namespace tavirin::e2e {
namespace {

struct PauseCase {
    const char* label;
    int pauser;  // 0: the sender, 1: the receiver
    int resumer;
};

void PrintTo(const PauseCase& c, std::ostream* out) {
    *out << c.label;
}

class PauseResume : public Backends, public ::testing::WithParamInterface<PauseCase> {};

voc::MessageDirection direction_of(int device) {
    return device == 0 ? voc::outgoing : voc::incoming;
}

// Device i's chat once it shows `name` in `status`, from what it shows now on.
std::optional<cli::ChatRep> once_shown(Watch<cli::ChatRep>& chat, int i, const std::string& name,
                                       voc::TransferStatus status,
                                       std::chrono::milliseconds limit) {
    return chat.wait(
        [&](const cli::ChatRep& shown) {
            auto file = find_file(shown, name, direction_of(i));
            return file && file->file().transfer_status() == status;
        },
        limit, chat.from_latest());
}

TEST_P(PauseResume, MidTransferThenCompletesIdentical) {
    const auto& param = GetParam();
    constexpr std::uint64_t size = 48u << 20;
    const std::string name = "paused.bin";
    ASSERT_TRUE(start_pair());
    // About 4 s for the whole file: time enough to pause in the middle.
    limit_rate(0, "100mbit");
    const auto source = make_file(0, name, size);
    std::unique_ptr<Watch<cli::ChatRep>> chats[2] = {control(0).chat(id(1)),
                                                     control(1).chat(id(0))};

    const auto sent = control(0).send_file(id(1), source.string());
    ASSERT_TRUE(sent.ok()) << error_text(sent);
    const auto moving = chats[1]->wait([&](const cli::ChatRep& chat) {
        auto file = find_file(chat, name, voc::incoming);
        return file && file->file().file_transferred() > 0;
    });
    ASSERT_TRUE(moving) << logs();

    const int p = param.pauser;
    const auto record = chats[p]->wait([&](const cli::ChatRep& chat) {
        return find_file(chat, name, direction_of(p)).has_value();
    });
    ASSERT_TRUE(record);
    const auto pause_id = find_file(*record, name, direction_of(p))->id();
    const auto paused =
        p == 0 ? control(0).pause_outgoing(pause_id) : control(1).pause_incoming(pause_id);
    ASSERT_TRUE(paused.ok()) << error_text(paused);

    std::uint64_t counts[2] = {0, 0};
    for (int i : {0, 1}) {
        const auto stopped = once_shown(*chats[i], i, name, voc::paused, 20s);
        ASSERT_TRUE(stopped) << "device " << i << " never showed the pause\n" << logs();
        counts[i] = find_file(*stopped, name, direction_of(i))->file().file_transferred();
        EXPECT_LT(counts[i], size);
    }
    // A paused sender closes its side after its last chunk and the receiver takes all of it:
    // both records end on one count, not on reports of a second earlier. (A paused receiver
    // leaves bytes in flight, which the sender has counted as sent.)
    if (p == 0) {
        EXPECT_EQ(counts[0], counts[1]);
    }

    const int r = param.resumer;
    const auto resume_id = find_file(*chats[r]->latest(), name, direction_of(r))->id();
    const auto resumed =
        r == 0 ? control(0).resume_outgoing(resume_id) : control(1).resume_incoming(resume_id);
    ASSERT_TRUE(resumed.ok()) << error_text(resumed);
    for (int i : {0, 1}) {
        EXPECT_TRUE(once_shown(*chats[i], i, name, voc::complete, 60s))
            << "device " << i << " never completed\n"
            << logs();
    }
    EXPECT_TRUE(same_bytes(source, device(1).downloads() / name));
}

// A slow link into the receiver (64 kbit/s) holds the sender's tail and its Hash in the queue
// when the receiver's user pauses: both rows end paused without an error, and the Resume then
// completes the file whole.
TEST_F(Backends, AReceiversPauseWhileTheTailIsInTheLinksQueueEndsAsAPause) {
    constexpr std::uint64_t size = 50'000;
    const std::string name = "tail.bin";
    ASSERT_TRUE(start_pair());
    limit_rate_into(1, "64kbit", "2kb", "20s");
    const auto source = make_file(0, name, size);
    std::unique_ptr<Watch<cli::ChatRep>> chats[2] = {control(0).chat(id(1)),
                                                     control(1).chat(id(0))};
    const auto sent = control(0).send_file(id(1), source.string());
    ASSERT_TRUE(sent.ok()) << error_text(sent);
    const auto late = chats[1]->wait(
        [&](const cli::ChatRep& chat) {
            auto file = find_file(chat, name, voc::incoming);
            return file && file->file().file_transferred() >= 40'000;
        },
        30s);
    ASSERT_TRUE(late) << logs();
    const auto paused = control(1).pause_incoming(find_file(*late, name, voc::incoming)->id());
    ASSERT_TRUE(paused.ok()) << error_text(paused);
    for (int i : {0, 1}) {
        const auto stopped = once_shown(*chats[i], i, name, voc::paused, 30s);
        ASSERT_TRUE(stopped) << "device " << i << " never showed the pause\n" << logs();
        const auto file = find_file(*stopped, name, direction_of(i));
        EXPECT_FALSE(file->file().has_error())
            << "device " << i << ": " << file->file().error().ShortDebugString();
    }
    const auto resume_id = find_file(*chats[1]->latest(), name, voc::incoming)->id();
    const auto resumed = control(1).resume_incoming(resume_id);
    ASSERT_TRUE(resumed.ok()) << error_text(resumed);
    for (int i : {0, 1}) {
        EXPECT_TRUE(once_shown(*chats[i], i, name, voc::complete, 60s))
            << "device " << i << " never completed\n"
            << logs();
    }
    EXPECT_TRUE(same_bytes(source, device(1).downloads() / name));
}

INSTANTIATE_TEST_SUITE_P(Sides, PauseResume,
                         ::testing::Values(PauseCase{"SenderPausesReceiverResumes", 0, 1},
                                           PauseCase{"ReceiverPausesSenderResumes", 1, 0}),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace tavirin::e2e
