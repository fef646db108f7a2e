#include "desktop/desktop_os.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/post.hpp>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <future>
#include <latch>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "async/runtime.hpp"
#include "async/select.hpp"
#include "async/task.hpp"
#include "core/records_debug.hpp"
#include "core/user_data.hpp"
#include "net/log.hpp"
#include "other_user.hpp"
#include "process/user_data_saving.hpp"
#include "support/files.hpp"
#include "support/open_descriptors.hpp"
#include "support/self_child.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace tavirin::desktop {
namespace {

namespace fs = std::filesystem;
using test_other_user::nobody;
using test_support::mode_of;
using test_support::open_descriptors;

// A platform object over the given XDG_DATA_HOME: one more instance of the program.
std::shared_ptr<DesktopOs> desktop_over(const fs::path& data_home, const fs::path& home) {
    return std::make_shared<DesktopOs>([=](const char* name) -> std::optional<std::string> {
        if (std::string_view(name) == "XDG_DATA_HOME") return data_home.string();
        if (std::string_view(name) == "HOME") return home.string();
        return std::nullopt;
    });
}

const TaError in_use = TaError::user_friendly("the data folder is in use by another instance");

// Keeps each of the runtime's `threads` blocking threads busy until the returned promise is set:
// a job posted meanwhile runs only after its caller gave up.
std::promise<void> hold_blocking_pool(async::Runtime& runtime, std::size_t threads) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto running = std::make_shared<std::atomic<std::size_t>>(0);
    for (std::size_t i = 0; i < threads; ++i) {
        asio::post(runtime.handle().blocking_executor(), [released, running] {
            ++*running;
            released.wait();
        });
    }
    EXPECT_TRUE(test_support::wait_until([&] { return *running == threads; }));
    return release;
}

// Returns once every job posted before has ended: each of the `threads` threads has taken one of
// the jobs posted now, which wait for each other.
void drain_blocking_pool(async::Runtime& runtime, std::size_t threads) {
    auto all_running = std::make_shared<std::latch>(threads);
    std::latch passed(threads);
    for (std::size_t i = 0; i < threads; ++i) {
        asio::post(runtime.handle().blocking_executor(), [all_running, &passed] {
            all_running->arrive_and_wait();
            passed.count_down();
        });
    }
    passed.wait();
}

// A desktop over a temporary home: default downloads in home/Downloads, data under data/,
// and, once chosen, the user's downloads folder in chosen/.
class DesktopOsTest : public ::testing::Test {
protected:
    DesktopOsTest() {
        fs::create_directories(home() / "Downloads");
        fs::create_directories(chosen());
        std::map<std::string, std::string> vars = {
            {"HOME", home().string()}, {"XDG_DATA_HOME", (root.path() / "data").string()}};
        os = std::make_shared<DesktopOs>([vars](const char* name) -> std::optional<std::string> {
            auto it = vars.find(name);
            if (it == vars.end()) return std::nullopt;
            return it->second;
        });
        storage = std::make_shared<Storage>(async::Signal{}, os);
        os->set_storage(storage);
    }

    fs::path home() const { return root.path() / "home"; }
    fs::path default_downloads() const { return home() / "Downloads"; }
    fs::path chosen() const { return root.path() / "chosen"; }
    fs::path data() const { return root.path() / "data" / "orvelt" / "tavirin"; }

    void run(asio::awaitable<void> body) {
        EXPECT_TRUE(async::block_on(runtime.handle(), std::move(body)).ok());
    }

    static constexpr std::size_t blocking_threads = 2;
    test_support::TempDir root;
    async::Runtime runtime{
        async::RuntimeOptions{.workers = 2, .blocking_threads = blocking_threads}};
    std::shared_ptr<DesktopOs> os;
    std::shared_ptr<Storage> storage;
};

template <class T>
std::optional<TaError> error_of(const Result<T>& result) {
    if (result.ok()) return std::nullopt;
    return result.error();
}

asio::awaitable<std::string> read_text(AsyncFile& file) {
    std::string text;
    std::array<std::byte, 3> buffer{};
    for (;;) {
        auto n = co_await file.read(buffer);
        if (!n || *n == 0) co_return text;
        text.append(reinterpret_cast<const char*>(buffer.data()), *n);
    }
}

asio::awaitable<Result<std::size_t>> write_text(AsyncFile& file, std::string_view text) {
    co_return co_await file.write(std::as_bytes(std::span(text.data(), text.size())));
}

TEST_F(DesktopOsTest, EveryNameTakingOperationRefusesAnythingButOnePlainName) {
    root.write("home/Downloads/victim", "keep");
    const Uri victim = Uri::from_path((default_downloads() / "victim").string());
    const std::string bad_names[] = {
        "../x", "a/b", "C:x", ".", "..", "", std::string("x\0y", 3), "a\\b", "/etc/passwd"};
    const TaError refused = TaError::user_friendly("invalid file name");
    for (const auto& name : bad_names) {
        SCOPED_TRACE(::testing::PrintToString(name));
        run([&]() -> asio::awaitable<void> {
            auto opened = co_await os->open_in_downloads(name, name);
            EXPECT_EQ(error_of(opened), refused);
            auto read = co_await os->read_in_downloads(name);
            EXPECT_EQ(error_of(read), refused);
            auto data_opened = co_await os->open_in_data_dir(name);
            EXPECT_EQ(error_of(data_opened), refused);
            auto renamed = co_await os->rename(victim, name);
            EXPECT_EQ(error_of(renamed), refused);
            auto checked = co_await os->rename_checked(victim, name);
            EXPECT_EQ(error_of(checked), refused);
            auto removed = co_await os->remove_in_downloads(name);
            EXPECT_EQ(error_of(removed), refused);
            auto exists = co_await os->exists_in_downloads(name);
            EXPECT_EQ(error_of(exists), refused);
            const Uri folder = Uri::from_path(default_downloads().string());
            auto opened_in = co_await os->open_in_folder(folder, name, name);
            EXPECT_EQ(error_of(opened_in), refused);
            auto removed_in = co_await os->remove_in_folder(folder, name);
            EXPECT_EQ(error_of(removed_in), refused);
        }());
    }
    // Nothing moved, nothing was made: not even the data folder.
    EXPECT_EQ(root.read("home/Downloads/victim"), "keep");
    EXPECT_FALSE(fs::exists(home() / "x"));
    EXPECT_FALSE(fs::exists(root.path() / "data"));
}

// A partial file begun in the folder chosen earlier is opened and removed there, whatever folder
// is chosen now; a dot name is still refused in a folder that is home.
TEST_F(DesktopOsTest, AFolderChosenEarlierKeepsItsFiles) {
    root.write("home/Downloads/part", "kept");
    storage->set_downloads_dir(Uri::from_path(chosen().string()));
    const Uri earlier = Uri::from_path(default_downloads().string());
    run([&]() -> asio::awaitable<void> {
        auto opened = co_await os->open_in_folder(earlier, "part", "final");
        EXPECT_TRUE(opened.ok());
        if (!opened) co_return;
        const std::string text = co_await read_text((*opened)->file());
        EXPECT_EQ(text, "kept");
        auto home_dot = co_await os->open_in_folder(Uri::from_path(home().string()), "x", ".x");
        EXPECT_EQ(error_of(home_dot), TaError::user_friendly(std::string(dot_name_in_home_text)));
        auto removed = co_await os->remove_in_folder(earlier, "part");
        EXPECT_TRUE(removed.ok());
    }());
    EXPECT_FALSE(fs::exists(default_downloads() / "part"));
    EXPECT_FALSE(fs::exists(chosen() / "part"));
    EXPECT_FALSE(fs::exists(home() / "x"));
}

TEST_F(DesktopOsTest, OpeningKeepsTheBytesAndStartsAtZero) {
    storage->set_downloads_dir(Uri::from_path(chosen().string()));
    root.write("chosen/part", "hello");
    run([&]() -> asio::awaitable<void> {
        auto file = co_await os->open_in_downloads("part", "part");
        EXPECT_TRUE(file.ok());
        if (!file) co_return;
        EXPECT_EQ((*file)->name(), "part");
        EXPECT_EQ((*file)->uri(), Uri::from_path((chosen() / "part").string()));
        EXPECT_EQ(*co_await write_text((*file)->file(), "J"), 1u);
        EXPECT_EQ(*co_await (*file)->file().seek(AsyncFile::Whence::Start, 0), 0u);
        EXPECT_EQ(co_await read_text((*file)->file()), "Jello");
        EXPECT_EQ(*co_await (*file)->file().len(), 5u);

        auto fresh = co_await os->open_in_downloads("new", "new");
        EXPECT_TRUE(fresh.ok());
        EXPECT_TRUE(fs::is_regular_file(chosen() / "new"));
    }());
}

// A home without a Downloads folder gets one, as a plain user folder, when the first file
// arrives: nothing lands in home itself. A folder the user chose is never made here.
TEST_F(DesktopOsTest, TheDefaultDownloadsFolderIsMadeForTheFirstFile) {
    fs::remove(default_downloads());
    const fs::path chosen_gone = root.path() / "gone";
    storage->set_downloads_dir(Uri::from_path(chosen_gone.string()));
    run([&]() -> asio::awaitable<void> {
        EXPECT_FALSE((co_await os->open_in_downloads("first", "first")).ok());
    }());
    EXPECT_FALSE(fs::exists(chosen_gone));

    storage->set_downloads_dir(std::nullopt);
    run([&]() -> asio::awaitable<void> {
        auto file = co_await os->open_in_downloads("first", "first");
        EXPECT_TRUE(file.ok());
        if (file) {
            EXPECT_EQ((*file)->uri(), Uri::from_path((default_downloads() / "first").string()));
        }
    }());
    EXPECT_TRUE(fs::is_regular_file(default_downloads() / "first"));
    EXPECT_FALSE(fs::exists(home() / "first"));
    // The mode of any folder the user makes (the umask decides).
    fs::create_directory(root.path() / "plain");
    EXPECT_EQ(fs::status(default_downloads()).permissions(),
              fs::status(root.path() / "plain").permissions());
}

// Home is home however the chosen path names it; a missing folder is not home.
TEST_F(DesktopOsTest, DownloadsIsHomeWhenItIsTheSameFolderOnDisk) {
    fs::create_directory_symlink(home(), root.path() / "to-home");
    fs::create_directory_symlink(default_downloads(), root.path() / "to-downloads");
    struct Case {
        std::optional<std::string> chosen;  // none: the default
        bool is_home;
    };
    const Case cases[] = {
        {std::nullopt, false},
        {home().string(), true},
        {home().string() + "/", true},
        {home().string() + "/.", true},
        {(default_downloads() / "..").string(), true},
        {(root.path() / "to-home").string(), true},
        {(root.path() / "to-home/").string(), true},
        {(root.path() / "to-downloads").string(), false},
        {chosen().string(), false},
        {(root.path() / "missing").string(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chosen.value_or("default"));
        std::optional<Uri> dir;
        if (c.chosen) dir = Uri::from_path(*c.chosen);
        storage->set_downloads_dir(dir);
        run([&]() -> asio::awaitable<void> {
            auto found = co_await os->downloads_is_home();
            EXPECT_EQ(found.ok() ? std::optional<bool>(*found) : std::nullopt, c.is_home);
        }());
    }
}

// The partial file of a name beginning with a dot is not made in home, however the chosen path
// names it; another name is made there, and such a name anywhere else. A link in place of the
// partial file is not followed on either way of opening.
TEST_F(DesktopOsTest, APartialFileOfADotNameIsNotMadeInHome) {
    fs::create_directory_symlink(home(), root.path() / "to-home");
    struct Case {
        std::optional<std::string> chosen;  // none: the default
        const char* final_name;
        bool refused;
    };
    const Case cases[] = {
        {home().string(), ".profile", true},
        {home().string() + "/.", ".profile", true},
        {(root.path() / "to-home").string(), ".bashrc", true},
        {home().string(), "notes.txt", false},
        {std::nullopt, ".profile", false},
        {chosen().string(), ".profile", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chosen.value_or("default") + " " + c.final_name);
        std::optional<Uri> dir;
        if (c.chosen) dir = Uri::from_path(*c.chosen);
        storage->set_downloads_dir(dir);
        const fs::path folder = c.chosen ? fs::path(*c.chosen) : default_downloads();
        const std::string partial = std::string("part-") + c.final_name;
        run([&]() -> asio::awaitable<void> {
            auto opened = co_await os->open_in_downloads(partial, c.final_name);
            if (c.refused) {
                EXPECT_EQ(error_of(opened),
                          TaError::user_friendly(std::string(dot_name_in_home_text)));
            } else {
                EXPECT_TRUE(opened.ok()) << error_of(opened)->text();
            }
        }());
        EXPECT_EQ(fs::exists(folder / partial), !c.refused);
        std::error_code ignored;
        fs::remove(folder / partial, ignored);
    }
    fs::create_symlink(root.path() / "target", chosen() / "part-.link");
    fs::create_symlink(root.path() / "target", chosen() / "part-link");
    storage->set_downloads_dir(Uri::from_path(chosen().string()));
    run([&]() -> asio::awaitable<void> {
        EXPECT_FALSE((co_await os->open_in_downloads("part-.link", ".link")).ok());
        EXPECT_FALSE((co_await os->open_in_downloads("part-link", "link")).ok());
    }());
    EXPECT_FALSE(fs::exists(root.path() / "target"));
}

TEST_F(DesktopOsTest, CallsOfChangingSizesSeeOnlyTheirOwnBytes) {
    // One file serves every call from one buffer: a call of any size after a larger or
    // smaller one must read and write exactly its own bytes.
    run([&]() -> asio::awaitable<void> {
        auto opened = co_await os->open_in_downloads("mixed", "mixed");
        EXPECT_TRUE(opened.ok());
        if (!opened) co_return;
        AsyncFile& file = (*opened)->file();
        std::string long_text;
        for (int i = 0; i < 5000; ++i) long_text.push_back(static_cast<char>('a' + i % 26));
        EXPECT_EQ(*co_await write_text(file, long_text), long_text.size());
        (void)co_await file.seek(AsyncFile::Whence::Start, 1);
        EXPECT_EQ(*co_await write_text(file, "XY"), 2u);
        (void)co_await file.seek(AsyncFile::Whence::Start, 0);
        std::string expected = long_text;
        expected.replace(1, 2, "XY");
        std::vector<std::byte> big(8192);
        auto n = co_await file.read(big);
        EXPECT_EQ(*n, expected.size());
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(big.data()), *n), expected);
        (void)co_await file.seek(AsyncFile::Whence::Start, 0);
        EXPECT_EQ(co_await read_text(file), expected);
    }());
}

TEST_F(DesktopOsTest, DataFolderIsMadeWithItsParents) {
    run([&]() -> asio::awaitable<void> {
        auto file = co_await os->open_in_data_dir("user-data.json");
        EXPECT_TRUE(file.ok());
        if (!file) co_return;
        EXPECT_EQ((*file)->uri(), Uri::from_path((data() / "user-data.json").string()));
        co_await write_text((*file)->file(), "{}");
    }());
    EXPECT_EQ(root.read("data/orvelt/tavirin/user-data.json"), "{}");
    run([&]() -> asio::awaitable<void> {
        auto again = co_await os->open_in_data_dir("user-data.json");
        EXPECT_TRUE(again.ok());
        if (!again) co_return;
        EXPECT_EQ(co_await read_text((*again)->file()), "{}");
    }());
}

// The data folder and what is written there are for its user alone from the first moment,
// whatever the umask lets others have; its parents are made as any folder of the user, and a
// received file is shared as the umask says, as before.
TEST_F(DesktopOsTest, TheDataFolderIsMadeForItsUserAloneAndReceivedFilesAreNot) {
    const mode_t umask_before = ::umask(022);
    run([&]() -> asio::awaitable<void> {
        EXPECT_TRUE((co_await os->open_in_data_dir("user-data.json")).ok());
        EXPECT_TRUE((co_await os->claim_data_dir()).ok());
        EXPECT_TRUE((co_await os->open_in_downloads("photo.jpg", "photo.jpg")).ok());
    }());
    ::umask(umask_before);
    EXPECT_EQ(mode_of(data()), "0700");
    EXPECT_EQ(mode_of(data() / "user-data.json"), "0600");
    EXPECT_EQ(mode_of(data() / data_dir_lock_file), "0600");
    EXPECT_EQ(mode_of(data().parent_path()), "0755");
    EXPECT_EQ(mode_of(root.path() / "data"), "0755");
    EXPECT_EQ(mode_of(default_downloads() / "photo.jpg"), "0644");
}

// An earlier start left the folder and its files open to others: the claim at start narrows
// what belongs to its user, and only that. A file of another user, a link and what it points
// at keep their modes. A folder of another user is not claimed at all: the claim fails with a
// reason that names it, and nothing in it changes.
TEST_F(DesktopOsTest, ClaimingTheDataFolderNarrowsWhatItsUserOwns) {
    struct Entry {
        const char* name;
        mode_t before;
        const char* after;
        bool other_user = false;
    };
    const bool root_user = ::geteuid() == 0;
    std::vector<Entry> entries = {{"user-data.json", 0644, "0600"},
                                  {"user-data-tmp.json", 0666, "0600"},
                                  {data_dir_lock_file, 0644, "0600"},
                                  {"user-data.json.bad-20240501T093000.123Z", 0640, "0600"},
                                  {"runnable", 0755, "0700"},
                                  {"already-private", 0600, "0600"}};
    // Only root can give a file away.
    if (root_user) entries.push_back({"of-another-user", 0644, "0644", true});
    for (const auto& entry : entries) {
        root.write(data() / entry.name, "x");
        ::chmod((data() / entry.name).c_str(), entry.before);
        if (entry.other_user) {
            ASSERT_EQ(::chown((data() / entry.name).c_str(), 65534, 65534), 0);
        }
    }
    root.write("outside", "secret");
    ::chmod((root.path() / "outside").c_str(), 0644);
    fs::create_symlink(root.path() / "outside", data() / "link");
    ::chmod(data().c_str(), 0755);

    auto claim_and_check = [&](const std::optional<TaError>& failure,
                               const std::string& folder_after, bool narrowed) {
        run([&]() -> asio::awaitable<void> {
            EXPECT_EQ(error_of(co_await os->claim_data_dir()), failure);
        }());
        EXPECT_EQ(mode_of(data()), folder_after);
        for (const auto& entry : entries) {
            EXPECT_EQ(mode_of(data() / entry.name),
                      narrowed ? entry.after : fmt::format("{:04o}", entry.before))
                << entry.name;
            struct stat st {};
            ASSERT_EQ(::stat((data() / entry.name).c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, entry.other_user ? 65534u : ::geteuid()) << entry.name;
        }
        EXPECT_EQ(mode_of(root.path() / "outside"), "0644");
        EXPECT_EQ(root.read("outside"), "secret");
    };
    claim_and_check(std::nullopt, "0700", true);

    if (!root_user) GTEST_SKIP() << "only root can give the data folder to another user";
    for (const auto& entry : entries) ::chmod((data() / entry.name).c_str(), entry.before);
    ASSERT_EQ(::chown(data().c_str(), 65534, 65534), 0);
    ::chmod(data().c_str(), 0777);
    const auto names = test_support::folder_entries(data());
    claim_and_check(
        TaError::user_friendly("the data folder " + data().string() + " belongs to another user"),
        "0777", false);
    EXPECT_EQ(test_support::folder_entries(data()), names);
}

TEST_F(DesktopOsTest, RenameCheckedNeverReplacesAndLogsFirst) {
    root.write("home/Downloads/partial", "new bytes");
    root.write("home/Downloads/photo.jpg", "old bytes");
    const Uri partial = Uri::from_path((default_downloads() / "partial").string());

    std::ostringstream log;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log);
    sink->set_pattern("[%n] %v");
    net::install_log_config(spdlog::level::err, {{"tavirin", spdlog::level::trace}}, {sink});

    run([&]() -> asio::awaitable<void> {
        auto taken = co_await os->rename_checked(partial, "photo.jpg");
        EXPECT_EQ(error_of(taken), TaError::user_friendly("already exists"));
    }());
    EXPECT_EQ(root.read("home/Downloads/partial"), "new bytes");
    EXPECT_EQ(root.read("home/Downloads/photo.jpg"), "old bytes");
    EXPECT_NE(log.str().find("[tavirin_desktop_utils] rename file from Uri { inner: "
                             "Some(PathUri("),
              std::string::npos)
        << log.str();
    EXPECT_NE(log.str().find(" to photo.jpg\n"), std::string::npos) << log.str();
    net::install_log_config(spdlog::level::off, {}, {});

    run([&]() -> asio::awaitable<void> {
        EXPECT_TRUE((co_await os->rename_checked(partial, "photo (1).jpg")).ok());
        auto gone = co_await os->rename_checked(partial, "other.jpg");
        EXPECT_EQ(error_of(gone), TaError::user_friendly("not found"));
    }());
    EXPECT_EQ(root.read("home/Downloads/photo (1).jpg"), "new bytes");

    // Plain rename replaces.
    root.write("home/Downloads/tmp", "fresh");
    run([&]() -> asio::awaitable<void> {
        auto moved = co_await os->rename(Uri::from_path((default_downloads() / "tmp").string()),
                                         "photo.jpg");
        EXPECT_TRUE(moved.ok());
    }());
    EXPECT_EQ(root.read("home/Downloads/photo.jpg"), "fresh");
    EXPECT_FALSE(fs::exists(default_downloads() / "tmp"));
}

TEST_F(DesktopOsTest, RemovalAndExistence) {
    storage->set_downloads_dir(Uri::from_path(chosen().string()));
    root.write("chosen/only-chosen", "x");
    root.write("home/Downloads/in-default", "x");
    run([&]() -> asio::awaitable<void> {
        auto missing = co_await os->remove_in_downloads("missing");
        EXPECT_EQ(error_of(missing), TaError::user_friendly("not found"));
        EXPECT_TRUE((co_await os->remove_in_downloads("only-chosen")).ok());

        root.write("chosen/only-chosen", "x");
        // Where received files land, not the system's folder.
        EXPECT_EQ(*co_await os->exists_in_downloads("only-chosen"), true);
        EXPECT_EQ(*co_await os->exists_in_downloads("in-default"), false);
    }());
    EXPECT_EQ(os->default_downloads_dir(), Uri::from_path(default_downloads().string()));
}

TEST_F(DesktopOsTest, StorageIsGoneForTheDownloadsFolderOnly) {
    std::weak_ptr<Storage> weak = storage;
    storage.reset();
    ASSERT_TRUE(weak.expired());
    const TaError gone = TaError::invariant("storage is gone");
    run([&]() -> asio::awaitable<void> {
        auto opened = co_await os->open_in_downloads("f", "f");
        EXPECT_EQ(error_of(opened), gone);
        auto removed = co_await os->remove_in_downloads("f");
        EXPECT_EQ(error_of(removed), gone);
        EXPECT_TRUE((co_await os->open_in_data_dir("user-data.json")).ok());
        auto exists = co_await os->exists_in_downloads("f");
        EXPECT_EQ(error_of(exists), gone);
    }());
}

TEST_F(DesktopOsTest, ReadingByUri) {
    root.write("home/Downloads/report.pdf", "pdf");
    const Uri report = Uri::from_path((default_downloads() / "report.pdf").string());
    run([&]() -> asio::awaitable<void> {
        auto file = co_await os->open_for_read(report);
        EXPECT_TRUE(file.ok());
        if (file) {
            EXPECT_EQ((*file)->name(), "report.pdf");
            EXPECT_EQ(co_await read_text((*file)->file()), "pdf");
            EXPECT_FALSE((co_await write_text((*file)->file(), "x")).ok());
        }
        EXPECT_EQ(co_await os->file_name(report), "report.pdf");

        // Other forms and paths without a name fail, and bring nothing down.
        const Uri odd[] = {Uri{}, Uri{Uri::Inner{Uri::Form::AndroidUri, "content://x/y"}},
                           Uri::from_path("/"),
                           Uri::from_path((default_downloads() / "..").string())};
        for (const auto& uri : odd) {
            EXPECT_FALSE((co_await os->open_for_read(uri)).ok()) << debug_string(uri);
            EXPECT_FALSE((co_await os->rename(uri, "x")).ok()) << debug_string(uri);
        }
        EXPECT_EQ(co_await os->file_name(Uri{}), "");
        EXPECT_TRUE((co_await os->set_prevent_screen_lock(true)).ok());
        EXPECT_TRUE((co_await os->set_prevent_screen_lock(false)).ok());
    }());
}

using Opened = Result<std::unique_ptr<OsFile>>;

// An open whose caller stopped waiting (a lost select, a time-out) still runs on the blocking
// pool; what it opened closes once the job is done, since nobody will ever take it.
TEST_F(DesktopOsTest, EveryOpenGivenUpClosesWhatItOpened) {
    // The default folder would first be made, in a job of its own: the opens go elsewhere.
    const fs::path earlier = root.path() / "earlier";
    fs::create_directories(earlier);
    root.write("chosen/source.bin", "bytes");
    storage->set_downloads_dir(Uri::from_path(chosen().string()));
    const Uri source = Uri::from_path((chosen() / "source.bin").string());
    const Uri folder = Uri::from_path(earlier.string());
    struct Case {
        const char* name;
        std::function<asio::awaitable<Opened>(DesktopOs&)> open;
    };
    const Case cases[] = {
        {"open_for_read", [&](DesktopOs& os) { return os.open_for_read(source); }},
        {"read_in_downloads", [](DesktopOs& os) { return os.read_in_downloads("source.bin"); }},
        {"open_in_downloads",
         [](DesktopOs& os) { return os.open_in_downloads("part.bin", "part.bin"); }},
        {"open_in_folder",
         [&](DesktopOs& os) { return os.open_in_folder(folder, "part.bin", "part.bin"); }},
        {"open_in_data_dir", [](DesktopOs& os) { return os.open_in_data_dir("kept.json"); }},
        {"read_in_data_dir", [](DesktopOs& os) { return os.read_in_data_dir("kept.json"); }},
        {"create_in_data_dir", [](DesktopOs& os) { return os.create_in_data_dir("made.tmp"); }},
    };
    // Each of `calls` opens given up before its job could start; answers how many timed out.
    auto give_up = [&](const Case& c, int calls) {
        auto release = hold_blocking_pool(runtime, blocking_threads);
        auto body = [&]() -> asio::awaitable<int> {
            int timed_out = 0;
            for (int i = 0; i < calls; ++i) {
                auto open = c.open(*os);
                auto opened =
                    co_await async::with_timeout(std::chrono::milliseconds(0), std::move(open));
                timed_out += !opened;
            }
            co_return timed_out;
        };
        auto timed_out = async::block_on(runtime.handle(), body());
        release.set_value();
        drain_blocking_pool(runtime, blocking_threads);
        return timed_out.ok() ? *timed_out : -1;
    };
    constexpr int given_up = 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Once taken and once given up first, so that what the first call of its kind holds for
        // good (the data folder, the runtime's timer) is counted.
        {
            auto taken = async::block_on(runtime.handle(), c.open(*os));
            ASSERT_TRUE(taken.ok() && taken->ok());
        }
        (void)give_up(c, 1);
        const std::size_t before = open_descriptors();
        EXPECT_EQ(give_up(c, given_up), given_up);
        std::size_t now = 0;
        EXPECT_TRUE(test_support::wait_until([&] { return (now = open_descriptors()) <= before; }))
            << now - before << " of " << given_up << " descriptors left open";
    }
}

TEST_F(DesktopOsTest, OnlyRegularFilesOpenForReading) {
    // A FIFO without a writer must not hold the open; a device would stream without end.
    const fs::path fifo = default_downloads() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directory(default_downloads() / "folder");
    const TaError not_regular = TaError::user_friendly("not a regular file");
    run([&]() -> asio::awaitable<void> {
        for (const fs::path& path : {default_downloads(), fifo, fs::path("/dev/zero")}) {
            auto file = co_await os->open_for_read(Uri::from_path(path.string()));
            EXPECT_EQ(error_of(file), not_regular) << path;
        }
        for (const char* name : {"fifo", "folder"}) {
            auto file = co_await os->read_in_downloads(name);
            EXPECT_EQ(error_of(file), not_regular) << name;
        }
    }());
}

TEST_F(DesktopOsTest, ALinkInTheDownloadsFolderIsNotFollowed) {
    root.write("outside", "secret");
    fs::create_symlink(root.path() / "outside", default_downloads() / "link");
    root.write("home/Downloads/plain", "plain");
    run([&]() -> asio::awaitable<void> {
        EXPECT_FALSE((co_await os->open_in_downloads("link", "link")).ok());
        EXPECT_FALSE((co_await os->read_in_downloads("link")).ok());
        // The same call reads a regular file there, and only reads it.
        auto plain = co_await os->read_in_downloads("plain");
        EXPECT_TRUE(plain.ok());
        if (plain) {
            EXPECT_EQ(co_await read_text((*plain)->file()), "plain");
            EXPECT_FALSE((co_await write_text((*plain)->file(), "x")).ok());
        }
        EXPECT_FALSE((co_await os->read_in_downloads("absent")).ok());
    }());
    EXPECT_EQ(root.read("outside"), "secret");
    EXPECT_FALSE(fs::exists(default_downloads() / "absent"));
}

// Links in place of the data files are never followed: no open reaches the file that a link
// points at, and the reason names the link; a file made anew replaces the link itself.
TEST_F(DesktopOsTest, ALinkInTheDataFolderIsNotFollowed) {
    root.write("outside", "secret");
    fs::create_directories(data());
    fs::create_symlink(root.path() / "outside", data() / "user-data.json");
    fs::create_symlink(root.path() / "outside", data() / "user-data-tmp.json");
    const TaError refused = TaError::user_friendly((data() / "user-data.json").string() +
                                                   " is a symbolic link, which is not followed");
    run([&]() -> asio::awaitable<void> {
        EXPECT_EQ(error_of(co_await os->open_in_data_dir("user-data.json")), refused);
        EXPECT_EQ(error_of(co_await os->read_in_data_dir("user-data.json")), refused);
        auto made = co_await os->create_in_data_dir("user-data-tmp.json");
        EXPECT_TRUE(made.ok());
        if (made) {
            EXPECT_EQ(co_await read_text((*made)->file()), "");
            EXPECT_TRUE((co_await write_text((*made)->file(), "data")).ok());
        }
    }());
    EXPECT_EQ(root.read("outside"), "secret");
    EXPECT_TRUE(fs::is_symlink(data() / "user-data.json"));
    EXPECT_FALSE(fs::is_symlink(data() / "user-data-tmp.json"));
    EXPECT_EQ(mode_of(data() / "user-data-tmp.json"), "0600");
    EXPECT_EQ(root.read(data() / "user-data-tmp.json"), "data");
}

// One claim on the data folder at a time, whoever asks (another instance opens the lock file
// anew, as a second platform object does here); the claim goes with its object.
TEST_F(DesktopOsTest, TheDataFolderHasOneClaimAtATime) {
    auto other = std::make_shared<DesktopOs>([&](const char* name) -> std::optional<std::string> {
        if (std::string_view(name) == "XDG_DATA_HOME") return (root.path() / "data").string();
        if (std::string_view(name) == "HOME") return home().string();
        return std::nullopt;
    });
    run([&]() -> asio::awaitable<void> {
        auto first = co_await os->claim_data_dir();
        EXPECT_TRUE(first.ok());
        EXPECT_TRUE(fs::exists(data() / data_dir_lock_file));
        auto second = co_await other->claim_data_dir();
        EXPECT_EQ(error_of(second),
                  TaError::user_friendly("the data folder is in use by another instance"));
        if (first) first->reset();
        auto after = co_await other->claim_data_dir();
        EXPECT_TRUE(after.ok());
        auto again = co_await os->claim_data_dir();
        EXPECT_FALSE(again.ok());
    }());
}

// Whatever stands in place of the lock file that is not this user's own regular file is replaced
// by one of the user's alone, without following a link or touching what it points at; the claim
// holds that new file, so a second instance is told that the folder is in use. Nothing else is
// left in the folder.
TEST_F(DesktopOsTest, ALockFileThatIsNotTheUsersOwnIsReplacedAndHeld) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can give files to another user";
    root.write("outside", "secret");
    const fs::path lock = data() / data_dir_lock_file;
    struct Case {
        const char* name;
        std::function<void()> make;
    };
    const Case cases[] = {
        {"a link to a file of the user",
         [&] { fs::create_symlink(root.path() / "outside", lock); }},
        {"a link to nothing", [&] { fs::create_symlink(root.path() / "absent", lock); }},
        {"another user's file, 0600",
         [&] {
             root.write(lock, "");
             ASSERT_EQ(::chown(lock.c_str(), nobody, nobody), 0);
             ASSERT_EQ(::chmod(lock.c_str(), 0600), 0);
         }},
        {"another user's file, 0644",
         [&] {
             root.write(lock, "");
             ASSERT_EQ(::chown(lock.c_str(), nobody, nobody), 0);
             ASSERT_EQ(::chmod(lock.c_str(), 0644), 0);
         }},
        {"an empty folder", [&] { fs::create_directory(lock); }},
    };
    auto other = desktop_over(root.path() / "data", home());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(data());
        fs::remove(lock);
        c.make();
        run([&]() -> asio::awaitable<void> {
            auto first = co_await os->claim_data_dir();
            EXPECT_TRUE(first.ok()) << error_of(first)->text();
            struct stat st {};
            EXPECT_EQ(::lstat(lock.c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_uid, ::geteuid());
            EXPECT_EQ(mode_of(lock), "0600");
            EXPECT_EQ(test_support::folder_entries(data()),
                      std::set<std::string>{data_dir_lock_file});
            EXPECT_EQ(error_of(co_await other->claim_data_dir()), in_use);
        }());
        EXPECT_EQ(root.read("outside"), "secret");
        EXPECT_FALSE(fs::exists(root.path() / "absent"));
    }
}

// Another user's file under the name an earlier version replaced the lock file through, held
// locked by a process of theirs (opened while that version left the folder open): it means
// nothing to a start of this user, which claims the folder as always.
TEST_F(DesktopOsTest, AnotherUsersLockOnAnyOtherNameKeepsNobodyOut) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can hold a lock as another user";
    run([&]() -> asio::awaitable<void> { EXPECT_TRUE((co_await os->claim_data_dir()).ok()); }());
    const fs::path theirs = data() / (std::string(data_dir_lock_file) + ".new");
    root.write(theirs, "");
    ASSERT_EQ(::chown(theirs.c_str(), nobody, nobody), 0);
    const test_other_user::LockOfNobody foreign(theirs);
    ASSERT_TRUE(foreign.holds());
    auto other = desktop_over(root.path() / "data", home());
    run([&]() -> asio::awaitable<void> {
        auto claimed = co_await other->claim_data_dir();
        EXPECT_TRUE(claimed.ok()) << error_of(claimed)->text();
        EXPECT_EQ(error_of(co_await os->claim_data_dir()), in_use);
    }());
}

// The data folder's parent belongs to another user, in a folder every user may add to: the start
// claims the folder it made there, and when that user then puts a folder of theirs (or a link to
// one) in its place, the saves still go to the folder that was claimed, and nothing reaches
// theirs.
TEST_F(DesktopOsTest, SavesGoToTheDataFolderClaimedAtTheStart) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can make folders of another user";
    const fs::path shared = root.path() / "shared";
    const fs::path parent = shared / "orvelt";
    const fs::path folder = parent / "tavirin";
    const fs::path moved = parent / "moved-away";
    const fs::path theirs = shared / "theirs";
    fs::create_directories(parent);
    fs::create_directories(theirs);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    for (const fs::path& made : {parent, theirs}) {
        ASSERT_EQ(::chown(made.c_str(), nobody, nobody), 0);
        ASSERT_EQ(::chmod(made.c_str(), 0777), 0);
    }
    auto started = desktop_over(shared, home());
    run([&]() -> asio::awaitable<void> {
        auto claim = co_await started->claim_data_dir();
        EXPECT_TRUE(claim.ok()) << error_of(claim)->text();
    }());
    ASSERT_TRUE(fs::is_directory(folder));

    struct Case {
        const char* name;
        bool link;
    };
    for (const Case c : {Case{"a folder of theirs", false}, Case{"a link to one", true}}) {
        SCOPED_TRACE(c.name);
        fs::rename(folder, moved);
        if (c.link) {
            fs::create_directory_symlink(theirs, folder);
        } else {
            fs::create_directory(folder);
            ASSERT_EQ(::chown(folder.c_str(), nobody, nobody), 0);
            ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
        }
        UserData data = default_user_data();
        data.name = c.name;
        run([&]() -> asio::awaitable<void> {
            EXPECT_TRUE((co_await process::save_user_data(started, data)).ok());
            auto read = co_await started->read_in_data_dir("user-data.json");
            EXPECT_TRUE(read.ok());
            if (read) {
                EXPECT_NE((co_await read_text((*read)->file())).find(c.name), std::string::npos);
            }
        }());
        EXPECT_NE(test_support::read_file(moved / "user-data.json").find(c.name),
                  std::string::npos);
        EXPECT_EQ(test_support::folder_entries(theirs), std::set<std::string>{});
        EXPECT_FALSE(fs::exists(folder / "user-data.json"));
        fs::remove(folder);
        fs::rename(moved, folder);
    }
}

// The data folder's own lock file of another user that its user may not open (left 0600 by an
// earlier start in a folder then open to others): a start of the user replaces it and holds the
// new one, instead of running without a lock, and a second start is told that the folder is in
// use. Run as user nobody in a process of its own, where another user's file cannot be opened.
constexpr const char* data_home_variable = "TAVIRIN_TEST_DATA_HOME";

TEST(DesktopOsAsUser, DISABLED_ClaimsTheFolderWhoseLockFileItCannotOpen) {
    if (!test_support::is_self_child()) GTEST_SKIP();
    const char* data_home = std::getenv(data_home_variable);
    ASSERT_NE(data_home, nullptr);
    ASSERT_TRUE(test_other_user::become_nobody());
    async::Runtime runtime{async::RuntimeOptions{.workers = 2, .blocking_threads = 2}};
    auto first = desktop_over(data_home, "/nonexistent");
    auto second = desktop_over(data_home, "/nonexistent");
    auto ran = async::block_on(runtime.handle(), [&]() -> asio::awaitable<void> {
        auto claim = co_await first->claim_data_dir();
        EXPECT_TRUE(claim.ok()) << error_of(claim)->text();
        EXPECT_EQ(error_of(co_await second->claim_data_dir()), in_use);
    }());
    EXPECT_TRUE(ran.ok());
}

TEST(DesktopOsAsUser, ALockFileItsUserCannotOpenIsReplaced) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can become another user";
    test_support::TempDir root;
    const fs::path data_home = root.path() / "data";
    const fs::path folder = data_home / "orvelt" / "tavirin";
    const fs::path lock = folder / data_dir_lock_file;
    test_support::write_file(lock, "");
    ASSERT_EQ(::chmod(lock.c_str(), 0600), 0);
    for (const fs::path& made : {root.path(), data_home, folder.parent_path(), folder}) {
        ASSERT_EQ(::chown(made.c_str(), nobody, nobody), 0);
    }
    ::setenv(data_home_variable, data_home.c_str(), 1);
    test_support::SelfChild child(
        "DesktopOsAsUser.DISABLED_ClaimsTheFolderWhoseLockFileItCannotOpen");
    ::unsetenv(data_home_variable);
    ASSERT_TRUE(child.started());
    EXPECT_EQ(child.finish(), 0);
    struct stat st {};
    ASSERT_EQ(::lstat(lock.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, nobody);
}

}  // namespace
}  // namespace tavirin::desktop
