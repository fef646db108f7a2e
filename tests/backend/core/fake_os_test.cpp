// The fake platform must behave like the desktop one where later tests rely on it.
#include "backend/core/fake_os.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <fstream>

namespace tavirin::fakes {
namespace {

// The fake completes every call inline, so one run() of a private io_context ends it.
template <class T>
T run(asio::awaitable<T> operation) {
    asio::io_context io;
    std::optional<T> result;
    // The operation and the result slot are passed as parameters, which live in the coroutine
    // frame; captures would die with the temporary lambda before io.run() resumes it. The slot
    // itself outlives the run.
    asio::co_spawn(
        io,
        [](asio::awaitable<T> op, std::optional<T>& out) -> asio::awaitable<void> {
            out.emplace(co_await std::move(op));
        }(std::move(operation), result),
        asio::detached);
    io.run();
    return std::move(*result);
}

// Only a view: the text must outlive the write that uses it.
std::span<const std::byte> bytes(std::string_view text) {
    return std::as_bytes(std::span(text.data(), text.size()));
}

TEST(FakeOs, OpenKeepsBytesAndRenameCheckedRefusesATakenName) {
    FakeOs os;
    {
        auto file = run(os.open_in_downloads("part", "part"));
        ASSERT_TRUE(file.ok());
        ASSERT_EQ(run((*file)->file().write(bytes("abc"))).value(), 3u);
        EXPECT_EQ((*file)->name(), "part");
    }
    auto again = run(os.open_in_downloads("part", "part"));
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(run((*again)->file().len()).value(), 3u) << "opening never truncates";

    // The temporary stream closes at the end of the statement, so the taken name is on disk before
    // the renames. The checked one must leave both files alone, the plain one replaces "final".
    std::ofstream(os.default_downloads() / "final") << "x";
    const Uri uri = (*again)->uri();
    EXPECT_EQ(run(os.rename_checked(uri, "final")).error(),
              TaError::user_friendly("already exists"));
    EXPECT_TRUE(run(os.rename(uri, "final")).ok());
    EXPECT_TRUE(run(os.exists_in_downloads("final")).value());
    EXPECT_FALSE(run(os.exists_in_downloads("part")).value());
    EXPECT_EQ(run(os.remove_in_downloads("part")).error(), TaError::user_friendly("not found"));
}

TEST(FakeOs, NamesThatAreNoPlainComponentAreRefused) {
    FakeOs os;
    for (const char* name : {"../x", "a/b", "..", ""}) {
        // No home folder is set, so ".." passes the dot-name rule and is refused by the plain-name
        // check, before any open.
        EXPECT_EQ(run(os.open_in_downloads(name, name)).error(),
                  TaError::user_friendly("invalid file name"));
        EXPECT_FALSE(run(os.exists_in_downloads(name)).ok());
    }
    // From the downloads folder, "../x" would have landed here.
    EXPECT_FALSE(std::filesystem::exists(os.root() / "x"));
}

TEST(FakeOs, DataFolderIsMadeOnFirstUse) {
    FakeOs os;
    // The constructor makes only the downloads folder; open_in_data_dir() creates this one, and
    // the new file starts empty.
    EXPECT_FALSE(std::filesystem::exists(os.data_dir()));
    auto file = run(os.open_in_data_dir("user-data.json"));
    ASSERT_TRUE(file.ok());
    EXPECT_EQ(run((*file)->file().len()).value(), 0u);
    EXPECT_EQ(run(os.file_name((*file)->uri())), "user-data.json");
}

}  // namespace
}  // namespace tavirin::fakes
