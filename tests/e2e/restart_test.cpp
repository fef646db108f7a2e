// B killed in the middle of a transfer and started again: the transfer goes on from the
// partial file, not from its start, and ends identical; B keeps its device id.
#include <cstdlib>
#include <iostream>

#include "e2e/backends.hpp"
#include "support/files.hpp"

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

// The count of the first saved record of `name` in the user-data file at `path` (0 when there is
// none yet).
std::uint64_t saved_count(const fs::path& path, const std::string& name) {
    const std::string text = test_support::read_file(path);
    const auto record = text.find("\"name\":\"" + name + "\"");
    if (record == std::string::npos) return 0;
    const std::string key = "\"transferred\":";
    const auto count = text.find(key, record);
    if (count == std::string::npos) return 0;
    return std::strtoull(text.c_str() + count + key.size(), nullptr, 10);
}

TEST_F(Restart, KilledReceiverResumesFromThePartialFile) {
    constexpr std::uint64_t size = 48u << 20;
    const std::string name = "interrupted.bin";
    ASSERT_TRUE(start_pair());
    const DeviceId b = id(1);
    limit_rate(0, "50mbit");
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
    // B resumes only from bytes that its saved record claims: a partial file no record claims
    // starts anew.
    ASSERT_TRUE(eventually([&] { return saved_count(user_data(1), name) > 0; })) << logs();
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

    // A saw B vanish either as the control connection's close (the record stays clean and the
    // resumer takes it up by itself) or as a failed write on the transport (the record shows
    // the error, and the user resumes it).
    const auto sent_before = sent_bytes(0);
    const auto sender = control(0).chat(b)->wait([&](const cli::ChatRep& chat) {
        auto file = find_file(chat, name, voc::outgoing);
        return file && file->file().transfer_status() != voc::indeterminate;
    });
    ASSERT_TRUE(sender) << logs();
    if (const auto record = find_file(*sender, name, voc::outgoing); record->file().has_error()) {
        std::cout << "the sender's record failed (" << record->file().error().ShortDebugString()
                  << "); resumed by hand\n";
        const auto resumed = control(0).resume_outgoing(record->id());
        ASSERT_TRUE(resumed.ok()) << error_text(resumed);
    }
    auto received = control(1).chat(id(0));
    const auto done = received->wait(
        [&](const cli::ChatRep& chat) {
            auto file = find_file(chat, name, voc::incoming);
            return file && file->file().transfer_status() == voc::complete;
        },
        90s);
    ASSERT_TRUE(done) << logs();
    EXPECT_TRUE(same_bytes(source, device(1).downloads() / name));
    // Only what the partial file lacked crossed the wire again (with room for the protocols'
    // own bytes): a transfer from the start would have sent the whole file.
    const auto sent = sent_bytes(0) - sent_before;
    EXPECT_LT(sent, size - kept + (1u << 20)) << "the transfer started again from 0";
    EXPECT_GE(sent, size - kept);
}

}  // namespace
}  // namespace tavirin::e2e
