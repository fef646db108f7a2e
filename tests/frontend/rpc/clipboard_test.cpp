#include "rpc/clipboard.hpp"

#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QTest>
#include <array>
#include <future>
#include <string>
#include <thread>

namespace tavirin::rpc {
namespace {

int copy(const std::string& text) {
    std::array<char, 64> error{};
    return copy_to_clipboard(text.data(), text.size(), error.data(), error.size());
}

QString clipboard() {
    return QGuiApplication::clipboard()->text(QClipboard::Clipboard);
}

TEST(CopyToClipboard, PostsFromAnyThreadWithoutWaitingForTheGuiThread) {
    QGuiApplication::clipboard()->setText("before");
    // The GUI thread is busy (here: blocked on the other thread) while the texts arrive; a
    // clipboard function that waited for it would never return.
    auto done = std::async(std::launch::async, [] {
        const std::string bytes("a\xff\x62");
        return std::array<int, 3>{copy("first"), copy(bytes), copy("second")};
    });
    ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(done.get(), (std::array<int, 3>{0, 0, 0}));
    // Nothing was set while the GUI thread was away; the last text wins once it runs.
    EXPECT_EQ(clipboard(), "before");
    EXPECT_TRUE(QTest::qWaitFor([] { return clipboard() == "second"; }, 5000));
}

TEST(CopyToClipboard, TextsAsTheToolkitDecodesThem) {
    struct Case {
        std::string bytes;
        QString expected;
    };
    const Case cases[] = {
        {"", ""},
        {"h\xc3\xa9llo", QString::fromUtf8("h\xc3\xa9llo")},
        {std::string("a\xff\x62"), QString("a") + QChar(0xFFFD) + "b"},
        {std::string("x\0y", 3), QString("x") + QChar(0) + "y"},
    };
    for (const auto& c : cases) {
        QGuiApplication::clipboard()->setText("sentinel");
        std::thread([&] { EXPECT_EQ(copy(c.bytes), 0); }).join();
        EXPECT_TRUE(QTest::qWaitFor([&] { return clipboard() == c.expected; }, 5000))
            << clipboard().toStdString();
    }
}

}  // namespace
}  // namespace tavirin::rpc
