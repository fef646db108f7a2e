#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "async/watch.hpp"
#include "backend/service/api/log_capture.hpp"
#include "backend_fixture.hpp"
#include "core/user_data.hpp"
#include "process/save_config.hpp"
#include "process/user_data_saving.hpp"
#include "support/held_file.hpp"
#include "support/self_child.hpp"

namespace tavirin::process {
namespace {

using namespace std::chrono_literals;
using service::api::testing::LogCapture;
using testing::Backend;
using testing::read_file;
using testing::wait_until;
using testing::write_file;

UserData sample(std::string name) {
    UserData data = default_user_data();
    data.name = std::move(name);
    return data;
}

std::string name_in(const std::filesystem::path& file) {
    auto parsed = user_data_deserialize(read_file(file));
    return parsed ? parsed->name : std::string("<unreadable>");
}

// Takes each write whole and keeps the bytes and the size of every call; nothing else is used.
class RecordingFile final : public AsyncFile {
public:
    asio::awaitable<Result<std::size_t>> write(std::span<const std::byte> bytes) override {
        sizes.push_back(bytes.size());
        content.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        co_return bytes.size();
    }
    asio::awaitable<Result<std::size_t>> read(std::span<std::byte>) override { co_return unused(); }
    asio::awaitable<Result<std::uint64_t>> seek(Whence, std::int64_t) override {
        co_return unused();
    }
    asio::awaitable<Result<void>> set_len(std::uint64_t) override { co_return unused(); }
    asio::awaitable<Result<std::uint64_t>> len() override { co_return unused(); }
    asio::awaitable<Result<FileIdentity>> identity() override { co_return unused(); }
    asio::awaitable<Result<void>> sync_all() override { co_return unused(); }

    std::vector<std::size_t> sizes;
    std::string content;

private:
    static TaError unused() { return TaError::other("not used"); }
};

// A file may copy each write into a buffer of its own: however long the text, it is handed
// over in bounded pieces, in order.
TEST(SaveUserData, WritesInBoundedPieces) {
    Backend b;
    std::string text(2 * write_piece_limit + 3, '\0');
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i % 251);
    RecordingFile file;
    ASSERT_TRUE(b.run(write_all(file, text)).ok());
    EXPECT_EQ(file.sizes, (std::vector<std::size_t>{write_piece_limit, write_piece_limit, 3}));
    EXPECT_TRUE(file.content == text);
}

TEST(SaveUserData, ReplacesTheDataFileWholeAndCreatesTheFolder) {
    Backend b;
    ASSERT_FALSE(std::filesystem::exists(b.os->data_dir()));
    auto first = b.run(save_user_data(b.os, sample("first")));
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(name_in(b.data_file()), "first");
    EXPECT_FALSE(std::filesystem::exists(b.tmp_file()));

    // A longer leftover temporary file leaves no trailing bytes.
    write_file(b.tmp_file(), std::string(100000, 'x'));
    const UserData second = sample("second");
    ASSERT_TRUE(b.run(save_user_data(b.os, second)).ok());
    std::string expected;
    user_data_serialize(second, expected);
    EXPECT_EQ(read_file(b.data_file()), expected);
}

// A link in place of the temporary file, to another file of the user's: the save makes the
// temporary file anew, and the linked file stays as it was.
TEST(SaveUserData, ALinkInPlaceOfTheTemporaryFileIsNotWrittenThrough) {
    Backend b;
    const std::filesystem::path bashrc = b.os->root() / "bashrc";
    write_file(bashrc, "echo hello\n");
    std::filesystem::create_directories(b.os->data_dir());
    std::filesystem::create_symlink(bashrc, b.tmp_file());
    ASSERT_TRUE(b.run(save_user_data(b.os, sample("saved"))).ok());
    EXPECT_EQ(read_file(bashrc), "echo hello\n");
    EXPECT_FALSE(std::filesystem::is_symlink(b.data_file()));
    EXPECT_EQ(name_in(b.data_file()), "saved");
}

TEST(SaveUserData, AFailedRenameKeepsTheDataFileAndIsLogged) {
    LogCapture log;
    Backend b;
    ASSERT_TRUE(b.run(save_user_data(b.os, sample("kept"))).ok());
    // A non-empty folder in the way of the temporary file's name makes the rename fail.
    std::filesystem::rename(b.data_file(), b.os->data_dir() / "keep");
    std::filesystem::create_directories(b.data_file() / "inside");
    auto failed = b.run(save_user_data(b.os, sample("new")));
    EXPECT_FALSE(failed.ok());
    EXPECT_EQ(name_in(b.tmp_file()), "new");
    EXPECT_EQ(log.count("error [tavirin::process] failed to save user data, "), 1u);
}

class SaveConfig : public ::testing::Test {
protected:
    SaveConfig() {
        b.storage->set_own_id(7);
        b.storage->set_name("start");
    }
    // The task counts the values it finds at its start as seen, and it may start a moment after
    // the spawn: the name is set again until a save shows it.
    bool first_change_saved(const std::string& name) {
        return wait_until([&] {
            b.storage->set_name(name);
            return name_in(b.data_file()) == name;
        });
    }

    LogCapture log;
    Backend b;
};

// With a gap of 1 s at least: the first change is written at once; a change soon after waits for
// the rest of the gap and lands together with everything changed meanwhile.
TEST_F(SaveConfig, ThrottlesLaterSavesAndSavesOnlyOnChanges) {
    auto task = b.spawn(save_config_paced(b.storage, SavePacing{.min_gap = 1s}));
    ASSERT_TRUE(first_change_saved("one"));
    // The gap is read from the file's own write times: the test may notice a save late.
    const auto first_saved = std::filesystem::last_write_time(b.data_file());

    b.storage->set_name("two");
    b.storage->set_confirm_incoming_file_removal(false);
    ASSERT_TRUE(wait_until([&] { return name_in(b.data_file()) == "two"; }));
    EXPECT_GE(std::filesystem::last_write_time(b.data_file()) - first_saved, 800ms);
    auto saved = user_data_deserialize(read_file(b.data_file()));
    ASSERT_TRUE(saved);
    EXPECT_FALSE(saved->confirm_incoming_file_removal);
    EXPECT_EQ(saved->uuid, DeviceId(7));
    // The values just loaded at start were not saved: nothing was written before "one".
    task.abort();
}

TEST_F(SaveConfig, CancelledDuringTheThrottleStillSavesTheLatestValues) {
    auto task = b.spawn(save_config_paced(b.storage, SavePacing{.min_gap = 10s, .max_gap = 10s}));
    ASSERT_TRUE(first_change_saved("one"));
    b.storage->set_name("latest");  // now it sleeps for the rest of 10 s
    task.abort();
    ASSERT_TRUE(task.wait().error());
    EXPECT_TRUE(b.run(wait_for_final_saves(5s)));
    EXPECT_EQ(name_in(b.data_file()), "latest");
    EXPECT_EQ(log.count("trace [tavirin::process] terminating save_config_continuously"), 1u);
}

TEST_F(SaveConfig, AFailedSaveLeavesTheTaskRunning) {
    std::filesystem::create_directories(b.data_file() / "inside");
    auto task = b.spawn(save_config_paced(b.storage, SavePacing{.min_gap = 50ms}));
    ASSERT_TRUE(wait_until([&] {
        b.storage->set_name("lost");
        return log.count("failed to save user data") >= 1;
    }));
    std::filesystem::remove_all(b.data_file());
    b.storage->set_name("next");
    ASSERT_TRUE(wait_until([&] { return name_in(b.data_file()) == "next"; }));
    EXPECT_FALSE(task.is_finished());
    task.abort();
}

// Each save writes the whole file, so the pause before the next grows with what it wrote, up to
// the longest pause: with a text of 1 MiB in the file and 1 MiB/s, a change right after a save
// waits about a second; at 1 byte/s it still waits no more than the longest pause, 300 ms.
TEST_F(SaveConfig, PacesSavesByWhatTheyWrite) {
    struct Case {
        std::size_t bytes_per_second;
        std::chrono::milliseconds max_gap;
        std::chrono::milliseconds at_least;
    };
    const Case cases[] = {{std::size_t{1} << 20, 10s, 900ms}, {1, 300ms, 250ms}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes_per_second);
        Backend fresh;
        fresh.storage->set_own_id(7);
        fresh.storage->restore_texts({{1, TextMessage{7, UtcTime::now(), Direction::Outgoing,
                                                      std::string(std::size_t{1} << 20, 't'), false,
                                                      DeliveryStatus::Delivered}}});
        const SavePacing pacing{
            .min_gap = 50ms, .max_gap = c.max_gap, .bytes_per_second = c.bytes_per_second};
        auto task = fresh.spawn(save_config_paced(fresh.storage, pacing));
        ASSERT_TRUE(wait_until([&] {
            fresh.storage->set_name("one");
            return name_in(fresh.data_file()) == "one";
        }));
        const auto first_saved = std::filesystem::last_write_time(fresh.data_file());
        fresh.storage->set_name("two");
        ASSERT_TRUE(wait_until([&] { return name_in(fresh.data_file()) == "two"; }));
        EXPECT_GE(std::filesystem::last_write_time(fresh.data_file()) - first_saved, c.at_least);
        task.abort();
    }
}

// The writes of the first file a save makes in the data folder pass one at a time, each once
// the test allows it: a large save that a slow disk holds in the middle of its file.
class HeldSaveWrites {
public:
    explicit HeldSaveWrites(fakes::FakeOs& os) {
        // The fake copies the wrap for each file: what it counts is in the shared state.
        os.wrap_files_made_in_data_dir(
            [state = state_](std::unique_ptr<OsFile> inner) -> std::unique_ptr<OsFile> {
                if (state->files_made++ > 0) return inner;
                return std::make_unique<test_support::HeldOsFile<HoldWrites>>(std::move(inner),
                                                                              HoldWrites{state});
            });
    }
    ~HeldSaveWrites() { allow(1 << 20); }  // whatever still waits goes on

    void allow(int writes) {
        state_->allowed.send_if_modified([writes](int& n) {
            n += writes;
            return true;
        });
    }
    int begun() const { return state_->begun; }

private:
    struct State {
        async::Watch<int> allowed{0};
        std::atomic<int> begun{0};
        std::atomic<int> files_made{0};
    };

    // Each write waits until the test allowed as many as have begun.
    struct HoldWrites {
        std::shared_ptr<State> state;
        asio::awaitable<void> admit_write() {
            const int mine = state->begun++;
            auto allowed = state->allowed.subscribe();
            auto came = co_await allowed.wait_for([mine](int n) { return n > mine; });
            (void)came;
        }
    };

    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A flood keeps the file large, and the stop comes while a save is in the middle of it: the
// final save, with the name set just before, ends without waiting for the rest of that file.
TEST_F(SaveConfig, ASettingMadeJustBeforeTheStopIsSavedWhileALargeSaveIsUnderWay) {
    b.storage->restore_texts({{1, TextMessage{7, UtcTime::now(), Direction::Incoming,
                                              std::string(4 * write_piece_limit, 't'), true,
                                              DeliveryStatus::NotDelivered}}});
    HeldSaveWrites held(*b.os);
    auto task = b.spawn(save_config_paced(b.storage, SavePacing{}));
    ASSERT_TRUE(wait_until([&] {
        b.storage->set_name("one");
        return held.begun() == 1;
    }));
    held.allow(1);
    ASSERT_TRUE(wait_until([&] { return held.begun() == 2; }));  // in the middle of the file

    b.storage->set_name("set just before the stop");
    task.abort();
    ASSERT_TRUE(task.wait().error());
    held.allow(1);  // the piece under way ends; the rest of the file would wait
    EXPECT_TRUE(b.run(wait_for_final_saves(5s)));
    EXPECT_EQ(name_in(b.data_file()), "set just before the stop");
    EXPECT_EQ(log.count("failed to save user data"), 0u);
}

// A back end's stop, as far as saving goes: the final save, awaited.
asio::awaitable<bool> final_save(std::shared_ptr<Storage> storage, UserData data) {
    spawn_final_save(std::move(storage), std::move(data));
    co_return co_await wait_for_final_saves(5s);
}

// The back end that the exit handler below stops.
Backend* stopped_at_exit = nullptr;

extern "C" void stop_with_final_save() {
    Backend& b = *stopped_at_exit;
    const bool ended = b.run(final_save(b.storage, sample("at exit")));
    const bool written = ended && name_in(b.data_file()) == "at exit";
    delete std::exchange(stopped_at_exit, nullptr);
    test_support::child_report(written ? "final save at exit written" : "final save at exit lost");
}

// exit() destroys every static built after a handler was registered before it runs that
// handler, and the window registers the back end's stop so before the process's first save. The
// final save of that stop must still find the saves' lock and counters, here after another back
// end of the process had stopped with its own final save.
TEST(SaveChild, DISABLED_TheFinalSaveOfAStopRunByAnExitHandler) {
    if (!test_support::is_self_child()) GTEST_SKIP() << "runs only as the child of another test";
    ASSERT_EQ(std::atexit(&stop_with_final_save), 0);
    {
        Backend earlier;
        ASSERT_TRUE(earlier.run(final_save(earlier.storage, sample("earlier"))));
        ASSERT_EQ(name_in(earlier.data_file()), "earlier");
    }
    stopped_at_exit = new Backend;
    ASSERT_TRUE(stopped_at_exit->run(save_user_data(stopped_at_exit->os, sample("first"))).ok());
    std::exit(0);
}

TEST(SaveAtExit, TheFinalSaveOfAStopRunByAnExitHandlerIsWritten) {
    test_support::SelfChild child("SaveChild.DISABLED_TheFinalSaveOfAStopRunByAnExitHandler");
    ASSERT_TRUE(child.started());
    EXPECT_TRUE(child.wait_for_line("final save at exit written", 30s));
    EXPECT_EQ(child.finish(), 0);
}

}  // namespace
}  // namespace tavirin::process
