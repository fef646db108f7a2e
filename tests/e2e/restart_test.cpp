// B killed in the middle of a transfer and started again: the transfer goes on from the
// partial file, not from its start, and ends identical; B keeps its device id.
#include "e2e/backends.hpp"

namespace tavirin::e2e {
namespace {

namespace fs = std::filesystem;

class Restart : public Backends {};

// The partial file of `name` in `folder` (its name ends in "-<name>"), if there is one.
std::optional<fs::path> partial_of(const fs::path& folder, const std::string& name) {
    for (const auto& entry : fs::directory_iterator(folder)) {
        const auto file = entry.path().filename().string();
        if (file != name && file.ends_with("-" + name)) return entry.path();
    }
    return std::nullopt;
}

TEST_F(Restart, KilledReceiverResumesFromThePartialFile) {
    constexpr std::uint64_t size = 48u << 20;
    const std::string name = "interrupted.bin";
    ASSERT_TRUE(start_pair());
    const DeviceId b = id(1);
    limit_rate(0, "100mbit");
    const auto source = make_file(0, name, size);
    {
        auto received = control(1).chat(id(0));
        const auto sent = control(0).send_file(b, source.string());
        ASSERT_TRUE(sent.ok()) << error_text(sent);
        ASSERT_TRUE(received->wait([&](const cli::ChatRep& chat) {
            auto file = find_file(chat, name, voc::incoming);
            return file && file->file().file_transferred() > (4u << 20);
        })) << logs();
    }
    kill(1);
    const auto partial = partial_of(device(1).downloads(), name);
    ASSERT_TRUE(partial) << "no partial file after the kill";
    const auto kept = fs::file_size(*partial);
    ASSERT_GT(kept, 0u);
    ASSERT_LT(kept, size);

    ASSERT_TRUE(start(1));
    const auto again = wait_for_peer(0, device(1).address().to_string(), 60s);
    ASSERT_TRUE(again) << logs();
    EXPECT_EQ(*again, b) << "B's device id changed across the restart";

    // Every progress B reports from now on counts from the kept bytes on.
    auto received = control(1).chat(id(0));
    const auto done = received->wait(
        [&](const cli::ChatRep& chat) {
            auto file = find_file(chat, name, voc::incoming);
            if (file && file->file().transfer_status() == voc::progress) {
                EXPECT_GE(file->file().file_transferred(), kept) << "started again from 0";
            }
            return file && file->file().transfer_status() == voc::complete;
        },
        90s);
    ASSERT_TRUE(done) << logs();
    EXPECT_TRUE(same_bytes(source, device(1).downloads() / name));
}

}  // namespace
}  // namespace tavirin::e2e
