// B keeps its downloads folder on an exFAT stick mounted through FUSE, whose names ignore case
// and may not hold every character. Two files whose names differ only in case, sent at once,
// never become one file: one arrives whole, the other is refused; and a name the stick cannot
// hold is said to be one, on both sides.
#include <future>

#include "e2e/backends.hpp"
#include "e2e/grpc_only.hpp"
#include "support/exfat_stick.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace tavirin::e2e {
namespace {

namespace fs = std::filesystem;

struct RouteCase {
    const char* label;
    bool grpc_only;  // B refuses api2: both files go over the gRPC peer service
};

void PrintTo(const RouteCase& c, std::ostream* out) {
    *out << c.label;
}

class ExfatDownloads : public Backends, public ::testing::WithParamInterface<RouteCase> {
protected:
    void SetUp() override {
        Backends::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        const fs::path folder = stick_dir_.path() / "stick";
        if (auto why = stick_.mount(stick_dir_.path() / "stick.img", folder, 64 << 20))
            GTEST_SKIP() << *why;
        test_support::write_file(device(1).config_home() / "user-dirs.dirs",
                                 "XDG_DOWNLOAD_DIR=\"" + folder.string() + "\"\n");
        downloads_ = folder;
    }

    // Starts the pair, B reached only through the gRPC peer service when asked.
    bool start_route(bool grpc_only) {
        if (grpc_only) {
            if (!netns::run_command({"nft", "--version"}).ok()) {
                ADD_FAILURE() << "nft (nftables) is missing: api2 cannot be refused for B";
                return false;
            }
            const auto loaded = make_grpc_only(network(), device(1));
            EXPECT_TRUE(loaded.ok()) << loaded.output;
            if (!loaded.ok()) return false;
        }
        return start_pair();
    }

    // The devices whose records are looked at: over the peer service the sender's own record of
    // a refused file is the peer service's to show, and only the receiver's is.
    std::vector<int> sides() const {
        if (GetParam().grpc_only) return {1};
        return {0, 1};
    }

    // Sends each file at once, each from a thread of its own: over the peer service a send
    // answers only once its file has arrived or failed.
    void send_at_once(const std::vector<fs::path>& sources) {
        std::vector<std::future<grpc::Status>> sends;
        for (const auto& source : sources) {
            sends.push_back(std::async(std::launch::async, [this, source] {
                return control(0).send_file(id(1), source.string());
            }));
        }
        for (auto& send : sends) send.get();
    }

    test_support::TempDir stick_dir_;
    test_support::ExfatStick stick_;
    fs::path downloads_;
};

// The record of `name` on device i has ended: complete, or failed.
std::optional<voc::FileMessage> ended(const cli::ChatRep& chat, const std::string& name, int i) {
    auto file = find_file(chat, name, i == 0 ? voc::outgoing : voc::incoming);
    if (!file) return std::nullopt;
    if (file->file().transfer_status() != voc::complete && !file->file().has_error())
        return std::nullopt;
    return file->file();
}

TEST_P(ExfatDownloads, NamesDifferingInCaseNeverShareOneFile) {
    ASSERT_TRUE(start_route(GetParam().grpc_only));
    // Some seconds for both files together: each receive has begun long before either ends.
    limit_rate(0, "40mbit");
    const std::vector<std::string> names = {"Case.bin", "case.bin"};
    const std::vector<fs::path> sources = {make_file(0, names[0], 8u << 20),
                                           make_file(0, names[1], (8u << 20) + 4096)};
    std::unique_ptr<Watch<cli::ChatRep>> chats[2] = {control(0).chat(id(1)),
                                                     control(1).chat(id(0))};
    send_at_once(sources);

    std::optional<std::size_t> whole;
    for (int i : sides()) {
        SCOPED_TRACE("device " + std::to_string(i));
        const auto done = chats[i]->wait(
            [&](const cli::ChatRep& chat) {
                return ended(chat, names[0], i) && ended(chat, names[1], i).has_value();
            },
            60s);
        ASSERT_TRUE(done) << logs();
        std::vector<std::size_t> complete;
        for (std::size_t n = 0; n < names.size(); ++n) {
            const auto file = *ended(*done, names[n], i);
            if (file.transfer_status() == voc::complete) {
                complete.push_back(n);
            } else {
                EXPECT_EQ(file.error().user_friendly(), "already exists") << file.DebugString();
            }
        }
        // One arrives, the same one on both sides.
        ASSERT_EQ(complete.size(), 1u) << logs();
        if (whole) {
            EXPECT_EQ(*whole, complete.front());
        }
        whole = complete.front();
    }
    // Only the file that arrived is on the stick, under its own name and with its own bytes.
    EXPECT_EQ(test_support::folder_entries(downloads_), std::set<std::string>{names[*whole]});
    EXPECT_TRUE(same_bytes(sources[*whole], downloads_ / names[*whole]));
}

TEST_P(ExfatDownloads, ANameTheStickCannotHoldIsSaidSoOnBothSides) {
    ASSERT_TRUE(start_route(GetParam().grpc_only));
    const std::string name = "why?.bin";
    std::unique_ptr<Watch<cli::ChatRep>> chats[2] = {control(0).chat(id(1)),
                                                     control(1).chat(id(0))};
    send_at_once({make_file(0, name, 4096)});
    for (int i : sides()) {
        const auto done = chats[i]->wait(
            [&](const cli::ChatRep& chat) { return ended(chat, name, i).has_value(); }, 30s);
        ASSERT_TRUE(done) << "device " << i << "\n" << logs();
        const auto file = *ended(*done, name, i);
        EXPECT_NE(file.transfer_status(), voc::complete);
        EXPECT_EQ(file.error().user_friendly(), "the downloads folder cannot hold this file name")
            << "device " << i << ": " << file.DebugString();
    }
    EXPECT_TRUE(test_support::folder_entries(downloads_).empty());
}

INSTANTIATE_TEST_SUITE_P(Routes, ExfatDownloads, ::testing::Values(RouteCase{"Api2", false}),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace tavirin::e2e
