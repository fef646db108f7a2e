// Texts from A to B: shown in both chats, handed to B's clipboard function, gone once copied
// and delivered; and handed to it in the order A's user wrote them.
#include <algorithm>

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

// The texts of `written` that a back end's log shows handed to its clipboard function, in the
// order they were.
std::vector<std::string> clipboard_order(const std::string& log,
                                         const std::vector<std::string>& written) {
    std::vector<std::pair<std::size_t, std::string>> found;
    for (const std::string& text : written) {
        const auto at = log.find("clipboard: " + text + "\n");
        if (at != std::string::npos) found.emplace_back(at, text);
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> order;
    for (auto& [at, text] : found) order.push_back(std::move(text));
    return order;
}

// A, B, and C, which sends A a text while B is away.
class TextOrder : public Backends {
protected:
    TextOrder() : Backends(3) {}
};

TEST_F(TextOrder, TextsReachTheClipboardInTheOrderWritten) {
    for (int i : {0, 1, 2}) ASSERT_TRUE(start(i));
    const auto b = wait_for_peer(0, device(1).address().to_string());
    const auto c_at_a = wait_for_peer(0, device(2).address().to_string());
    const auto a_at_b = wait_for_peer(1, device(0).address().to_string());
    const auto a_at_c = wait_for_peer(2, device(0).address().to_string());
    ASSERT_TRUE(b && c_at_a && a_at_b && a_at_c) << logs();
    auto texts = [](const std::string& what) {
        std::vector<std::string> list;
        for (int i = 1; i <= 6; ++i) list.push_back(what + " " + std::to_string(i));
        return list;
    };

    // Back to back: the later ones are written while the first is on its way.
    const auto back_to_back = texts("back to back");
    for (const auto& text : back_to_back) {
        const auto status = control(0).send_text(*b, text);
        ASSERT_TRUE(status.ok()) << error_text(status);
    }
    EXPECT_TRUE(eventually([&] {
        return clipboard_order(log(1), back_to_back).size() == back_to_back.size();
    })) << logs();
    EXPECT_EQ(clipboard_order(log(1), back_to_back), back_to_back);

    // Written while B is away, and C's text put on A's clipboard in the middle of them.
    stop(1);
    auto sent = control(0).chat(*b);
    const auto away = texts("while away");
    for (std::size_t i = 0; i < away.size(); ++i) {
        if (i == away.size() / 2) {
            ASSERT_TRUE(control(2).send_text(*a_at_c, "from C").ok());
            ASSERT_TRUE(eventually([&] {
                return log(0).find("clipboard: from C\n") != std::string::npos;
            })) << logs();
        }
        // Kept for later whether or not A already knows that B went.
        (void)control(0).send_text(*b, away[i]);
    }
    ASSERT_TRUE(sent->wait([&](const cli::ChatRep& chat) {
        return find_text(chat, away.back(), voc::outgoing).has_value();
    })) << logs();
    ASSERT_TRUE(start(1));
    EXPECT_TRUE(
        eventually([&] { return clipboard_order(log(1), away).size() == away.size(); }, 60s))
        << logs();
    EXPECT_EQ(clipboard_order(log(1), away), away);
}

}  // namespace
}  // namespace tavirin::e2e
