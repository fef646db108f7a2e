// Files from A to B over api2: each size arrives byte-identical under its own name in B's
// downloads folder, both records reach Complete and are gone some seconds later.
#include "e2e/backends.hpp"

namespace tavirin::e2e {
namespace {

namespace fs = std::filesystem;

struct FileCase {
    const char* label;
    std::uint64_t size;
};

// Names the case in test listings.
void PrintTo(const FileCase& c, std::ostream* out) {
    *out << c.label;
}

class FileTransfer : public Backends, public ::testing::WithParamInterface<FileCase> {};

bool complete(const std::optional<voc::Message>& message) {
    return message && message->file().transfer_status() == voc::complete;
}

TEST_P(FileTransfer, ArrivesIdenticalAndBothRecordsCompleteThenGo) {
    const auto [label, size] = GetParam();
    ASSERT_TRUE(start_pair());
    const std::string name = std::string(label) + ".bin";
    const auto source = make_file(0, name, size);
    auto sent = control(0).chat(id(1));
    auto received = control(1).chat(id(0));

    const auto status = control(0).send_file(id(1), source.string());
    ASSERT_TRUE(status.ok()) << error_text(status);

    const std::vector<std::pair<Watch<cli::ChatRep>*, voc::MessageDirection>> sides = {
        {sent.get(), voc::outgoing}, {received.get(), voc::incoming}};
    for (const auto& [watch, direction] : sides) {
        const auto done = watch->wait(
            [&](const cli::ChatRep& chat) { return complete(find_file(chat, name, direction)); },
            120s);
        ASSERT_TRUE(done) << logs();
        const auto message = *find_file(*done, name, direction);
        EXPECT_EQ(message.file().file_transferred(), size);
        EXPECT_FALSE(message.file().has_error()) << message.file().error().DebugString();
    }
    const auto arrived = device(1).downloads() / name;
    EXPECT_TRUE(same_bytes(source, arrived));
    // Nothing but the file itself is left in the downloads folder.
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(device(1).downloads())) {
        left.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(left, std::vector<std::string>{name});

    // Finished records leave both chats 7 s after completion.
    for (const auto& [watch, direction] : sides) {
        EXPECT_TRUE(watch->wait(
            [&](const cli::ChatRep& chat) { return !find_file(chat, name, direction); }, 20s,
            watch->from_latest()))
            << logs();
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, FileTransfer,
                         ::testing::Values(FileCase{"Empty", 0}, FileCase{"OneByte", 1},
                                           FileCase{"MebibytePlusOne", (1u << 20) + 1},
                                           FileCase{"TwoHundredMebibytes", 200u << 20}),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace tavirin::e2e
