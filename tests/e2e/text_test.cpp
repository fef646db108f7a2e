// Texts from A to B: shown in both chats, handed to B's clipboard function, gone once copied
// and delivered.
#include "e2e/backends.hpp"

namespace tavirin::e2e {
namespace {

class Text : public Backends {};

TEST_F(Text, ShowsInBothChatsReachesTheClipboardThenGoes) {
    ASSERT_TRUE(start_pair());
    auto sent = control(0).chat(id(1));
    auto received = control(1).chat(id(0));
    for (const std::string text : {"hello from A", "", "two\nlines ✓"}) {
        const auto status = control(0).send_text(id(1), text);
        ASSERT_TRUE(status.ok()) << error_text(status);
        EXPECT_TRUE(sent->wait([&](const cli::ChatRep& chat) {
            return find_text(chat, text, voc::outgoing).has_value();
        })) << "\"" << text << "\"\n" << logs();
        EXPECT_TRUE(received->wait([&](const cli::ChatRep& chat) {
            return find_text(chat, text, voc::incoming).has_value();
        })) << "\"" << text << "\"\n" << logs();
        EXPECT_TRUE(eventually([&] {
            return log(1).find("clipboard: " + text + "\n") != std::string::npos;
        })) << log(1);
    }
    // Copied (incoming) and delivered (outgoing) texts are removed 7 s later.
    for (auto* watch : {sent.get(), received.get()}) {
        EXPECT_TRUE(watch->wait(
            [](const cli::ChatRep& chat) { return chat.inner().messages_size() == 0; }, 20s,
            watch->from_latest()))
            << logs();
    }
}

}  // namespace
}  // namespace tavirin::e2e
