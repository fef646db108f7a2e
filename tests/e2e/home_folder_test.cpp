// Nothing a peer sends lands where the user's shell runs it: B's home has no Downloads folder,
// so one is made for the first file; and with home itself chosen as the downloads folder, a name
// beginning with a dot is refused before anything is written there.
#include "e2e/backends.hpp"

namespace tavirin::e2e {
namespace {

namespace fs = std::filesystem;

class HomeFolder : public Backends {};

// Whether any entry of `folder` has `name` in its own name (a partial file carries it too).
bool holds_name(const fs::path& folder, const std::string& name) {
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().filename().string().find(name) != std::string::npos) return true;
    }
    return false;
}

// The sender's file of that name has arrived or failed.
bool ended(const cli::ChatRep& chat, const std::string& name) {
    auto file = find_file(chat, name, voc::outgoing);
    return file && (file->file().transfer_status() == voc::complete || file->file().has_error());
}

TEST_F(HomeFolder, NoDotNameFromAPeerLandsInHome) {
    const fs::path home = device(1).home();
    fs::remove_all(device(1).downloads());
    ASSERT_TRUE(start_pair());
    auto sent = control(0).chat(id(1));

    // A fresh home: the file goes into a Downloads folder made for it.
    const auto aliases = make_file(0, ".bash_aliases", 60);
    const auto first = control(0).send_file(id(1), aliases.string());
    ASSERT_TRUE(first.ok()) << error_text(first);
    ASSERT_TRUE(sent->wait([](const cli::ChatRep& chat) { return ended(chat, ".bash_aliases"); }))
        << logs();
    EXPECT_TRUE(same_bytes(aliases, device(1).downloads() / ".bash_aliases")) << logs();
    EXPECT_FALSE(fs::exists(home / ".bash_aliases"));

    // Home chosen as the downloads folder, written with a trailing slash: another text, the
    // same folder.
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 10s);
    cli::SetDownloadsDirReq choice;
    choice.mutable_inner()->set_path_uri(home.string() + "/");
    voc::None none;
    const auto chosen = control(1).stub().SetDownloadsDir(&context, choice, &none);
    ASSERT_TRUE(chosen.ok()) << error_text(chosen);

    const auto login = make_file(0, ".bash_login", 60);
    const auto second = control(0).send_file(id(1), login.string());
    ASSERT_TRUE(second.ok()) << error_text(second);
    const auto refused =
        sent->wait([](const cli::ChatRep& chat) { return ended(chat, ".bash_login"); });
    ASSERT_TRUE(refused) << logs();
    const auto file = find_file(*refused, ".bash_login", voc::outgoing)->file();
    EXPECT_EQ(file.error().user_friendly(),
              "a name beginning with a dot is not received into the home folder")
        << file.DebugString();
    EXPECT_NE(file.transfer_status(), voc::complete);
    EXPECT_FALSE(holds_name(home, ".bash_login"));
}

}  // namespace
}  // namespace tavirin::e2e
