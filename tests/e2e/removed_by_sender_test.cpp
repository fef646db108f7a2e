// A file its sender removes while the receiver takes it: the receiver's row ends saying that the
// sender removed it, and the bytes it took stay until its own user removes the row.
#include "e2e/backends.hpp"

namespace tavirin::e2e {
namespace {

using RemovedBySender = Backends;

TEST_F(RemovedBySender, TheReceiversRowSaysThatTheSenderRemovedTheFile) {
    constexpr std::uint64_t size = 48u << 20;
    const std::string name = "removed.bin";
    ASSERT_TRUE(start_pair());
    // About 4 s for the whole file: time enough to remove it in the middle.
    limit_rate(0, "100mbit");
    const auto source = make_file(0, name, size);
    auto sender = control(0).chat(id(1));
    auto receiver = control(1).chat(id(0));

    const auto sent = control(0).send_file(id(1), source.string());
    ASSERT_TRUE(sent.ok()) << error_text(sent);
    const auto moving = receiver->wait([&](const cli::ChatRep& chat) {
        auto file = find_file(chat, name, voc::incoming);
        return file && file->file().file_transferred() > 0;
    });
    ASSERT_TRUE(moving) << logs();
    const auto listed = sender->wait(
        [&](const cli::ChatRep& chat) { return find_file(chat, name, voc::outgoing).has_value(); });
    ASSERT_TRUE(listed);
    const auto removed = control(0).remove_outgoing(find_file(*listed, name, voc::outgoing)->id());
    ASSERT_TRUE(removed.ok()) << error_text(removed);

    // The receiver asks the sender to go on, as it asks after any stop, and hears that the
    // sender has no such file.
    const auto told = receiver->wait(
        [&](const cli::ChatRep& chat) {
            auto file = find_file(chat, name, voc::incoming);
            return file && file->file().transfer_status() == voc::paused &&
                   file->file().has_error();
        },
        30s, receiver->from_latest());
    ASSERT_TRUE(told) << "the receiver's row: "
                      << find_file(*receiver->latest(), name, voc::incoming)->DebugString()
                      << logs();
    const auto row = find_file(*told, name, voc::incoming)->file();
    EXPECT_EQ(row.error().user_friendly(), "the sender removed this file") << row.DebugString();
    EXPECT_GT(row.file_transferred(), 0u);
    EXPECT_LT(row.file_transferred(), size);
    // Nothing was delivered, and the partial file holds what the row counts.
    std::vector<std::uint64_t> kept;
    for (const auto& entry : std::filesystem::directory_iterator(device(1).downloads())) {
        EXPECT_NE(entry.path().filename(), name);
        kept.push_back(entry.file_size());
    }
    EXPECT_EQ(kept, std::vector<std::uint64_t>{row.file_transferred()});
}

}  // namespace
}  // namespace tavirin::e2e
