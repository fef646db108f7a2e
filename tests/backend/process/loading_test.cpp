/*
 * Runs the loading of user data against a real folder and checks three results together: what the
 * call returns, what is left on disk and which log lines appeared. Content that can't be parsed
 * leads to a fresh default record, with non-empty old bytes kept in a copy beside it, while a path
 * that is a folder or a link makes the load fail instead. The load tests declare the log capture
 * before the backend, so it is destroyed last and still exists while the backend shuts down. The
 * last two tests cover the pure helpers that name the copy and make raw bytes fit for a log line.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "backend/service/api/log_capture.hpp"
#include "backend_fixture.hpp"
#include "core/time.hpp"
#include "core/user_data.hpp"
#include "process/user_data_loading.hpp"

namespace tavirin::process {
namespace {

using service::api::testing::LogCapture;
using testing::Backend;
using testing::read_file;
using testing::write_file;

// The folder must exist, since the iterator throws otherwise. Subfolders are not searched and the
// order is unspecified, so callers rely on the count or on a single entry.
std::vector<std::filesystem::path> bad_copies(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().filename().string().starts_with("user-data.json.bad-"))
            found.push_back(entry.path());
    return found;
}

TEST(LoadUserData, FirstStartWritesExactlyTheDefaultRecord) {
    LogCapture log;
    Backend b;
    auto loaded = b.run(load_user_data(*b.os));
    ASSERT_TRUE(loaded);
    // The prefix checked next takes 5 of the 41 characters, which leaves 36 after it.
    EXPECT_EQ(loaded->name.size(), 41u);
    EXPECT_TRUE(loaded->name.starts_with("user-"));
    EXPECT_FALSE(loaded->prevent_screen_lock.has_value());
    std::string expected;
    // The expected bytes are built from the returned record, so memory and disk must agree.
    user_data_serialize(*loaded, expected);
    EXPECT_EQ(read_file(b.data_file()), expected);
    // Position 1:0 is the end of empty input: a first start goes through the same reset path as
    // bad content.
    EXPECT_EQ(log.count("error [tavirin] invalid user data, EOF while parsing a value at line 1 "
                        "column 0, "),
              1u);
    EXPECT_EQ(log.count("trace [tavirin] resetting user data"), 1u);
    // An empty file holds nothing worth keeping.
    EXPECT_TRUE(bad_copies(b.os->data_dir()).empty());

    // The next start loads the same record without a reset.
    auto again = b.run(load_user_data(*b.os));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *loaded);
    // The capture spans both loads, so a reset by the second one would raise this count to 2.
    EXPECT_EQ(log.count("resetting user data"), 1u);
}

TEST(LoadUserData, InvalidContentIsKeptAsideAndReplacedWhole) {
    LogCapture log;
    Backend b;
    // Opens like a JSON object but breaks at the bare word; the long tail makes leftovers of an
    // incomplete overwrite visible in the file comparison below.
    const std::string junk = "{\"uuid\": garbage " + std::string(20000, 'z');
    write_file(b.data_file(), junk);
    auto loaded = b.run(load_user_data(*b.os));
    ASSERT_TRUE(loaded);
    std::string expected;
    user_data_serialize(*loaded, expected);
    EXPECT_EQ(read_file(b.data_file()), expected);
    const auto copies = bad_copies(b.os->data_dir());
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(read_file(copies[0]), junk);
    // The log shows the content only up to its limit.
    for (const auto& line : log.lines()) {
        if (line.find("invalid user data") != std::string::npos) {
            // The 200 extra bytes leave room for the level, the message and the parse error around
            // the content.
            EXPECT_LT(line.size(), bad_content_log_limit + 200);
        }
    }
}

TEST(LoadUserData, AFileThatCannotBeOpenedStopsStartUp) {
    LogCapture log;
    Backend b;
    std::filesystem::create_directories(b.data_file());  // a folder where the file should be
    auto loaded = b.run(load_user_data(*b.os));
    EXPECT_FALSE(loaded);
    EXPECT_EQ(log.count("error [tavirin] unable to open config file, "), 1u);
}

// A link in place of the data file, to another file of the user's: nothing is read or written
// through it, and the load fails with a reason that names the file.
TEST(LoadUserData, ALinkInPlaceOfTheFileFailsTheLoad) {
    LogCapture log;
    Backend b;
    const std::filesystem::path bashrc = b.os->root() / "bashrc";
    write_file(bashrc, "echo hello\n");
    std::filesystem::create_directories(b.os->data_dir());
    std::filesystem::create_symlink(bashrc, b.data_file());
    auto loaded = b.run(load_user_data(*b.os));
    EXPECT_FALSE(loaded);
    // EXPECT_FALSE does not end the test, and error() may only be read when there is no value.
    if (!loaded) {
        EXPECT_EQ(loaded.error(),
                  TaError::other("the user data could not be loaded, " + b.data_file().string() +
                                 " is a symbolic link, which is not followed"));
    }
    // Checks both ends: the target keeps its bytes, and the link itself was not replaced by a
    // regular file.
    EXPECT_EQ(read_file(bashrc), "echo hello\n");
    EXPECT_TRUE(std::filesystem::is_symlink(b.data_file()));
    EXPECT_TRUE(bad_copies(b.os->data_dir()).empty());
}

// A folder this process may only read (a read-only mount, files of another user): the file is
// read all the same, and nothing is written.
TEST(LoadUserData, AFileThatCanOnlyBeReadIsLoaded) {
    class ReadOnlyOs final : public fakes::FakeOs {
    public:
        asio::awaitable<Result<std::unique_ptr<OsFile>>> open_in_data_dir(std::string) override {
            // EROFS is error 30 on Linux, which is where the number in the expected warning comes
            // from.
            co_return error_from_errno(EROFS);
        }
    };
    LogCapture log;
    Backend b;
    // The backend only runs the coroutine here; the data folder belongs to this object.
    ReadOnlyOs os;
    UserData stored = default_user_data();
    std::string text;
    user_data_serialize(stored, text);
    std::filesystem::create_directories(os.data_dir());
    write_file(os.data_dir() / "user-data.json", text);

    auto loaded = b.run(load_user_data(os));
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->uuid, stored.uuid);
    EXPECT_EQ(loaded->name, stored.name);
    EXPECT_EQ(log.count("warning [tavirin] the config file can only be read, Other { Read-only "
                        "file system (os error 30) }"),
              1u);
    EXPECT_EQ(log.count("resetting user data"), 0u);
}

TEST(LoadUserData, BadCopyNameIsOnePlainComponent) {
    // The last field is in nanoseconds: 250'000'000 becomes the .250 in the name.
    auto at = UtcTime::from_civil({2024, 6, 30, 8, 15, 2, 250'000'000});
    ASSERT_TRUE(at);
    EXPECT_EQ(bad_copy_name(*at), "user-data.json.bad-20240630T081502.250Z");
    EXPECT_TRUE(is_plain_file_name(bad_copy_name(*at)));
}

// The limit counts input bytes, before replacements lengthen the text, and the ellipsis comes on
// top of it. In the last case 3 of 4 bytes are kept, the lone C3 becomes one replacement
// character, and the ellipsis follows.
TEST(LoadUserData, LoggableText) {
    struct Case {
        std::string bytes;
        std::size_t limit;
        std::string text;
    };
    const std::string fffd = "\xEF\xBF\xBD";
    // Bytes that cannot form a sequence are replaced one by one, so the three-byte surrogate gives
    // three marks. The literal after FF is split because the hex escape would otherwise take in
    // the b.
    const Case cases[] = {
        {"plain {}", 100, "plain {}"},
        {"caf\xC3\xA9", 100, "caf\xC3\xA9"},
        {"a\xFF"
         "b",
         100, "a" + fffd + "b"},
        {"\xC0\xAF", 100, fffd + fffd},             // overlong '/'
        {"\xED\xA0\x80", 100, fffd + fffd + fffd},  // a surrogate
        {"\xF0\x9F\x98\x80!", 100, "\xF0\x9F\x98\x80!"},
        {"abcdef", 3, "abc\xE2\x80\xA6"},
        {"ab\xC3\xA9", 3, "ab" + fffd + "\xE2\x80\xA6"},  // cut inside a sequence
    };
    for (const auto& c : cases) EXPECT_EQ(loggable_text(c.bytes, c.limit), c.text) << c.bytes;
}

}  // namespace
}  // namespace tavirin::process
