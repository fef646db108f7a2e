// The exported functions, each scenario a whole back end in a process of its own inside a
// network namespace made by the test (gRPC makes sockets on its own threads).
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "netns/netns.hpp"
#include "other_user.hpp"
#include "support/files.hpp"

namespace tavirin::desktop {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool wait_for_output(const netns::Process& process, const std::string& part,
                     std::chrono::milliseconds deadline = 30s) {
    const auto end = Clock::now() + deadline;
    while (process.output().find(part) == std::string::npos) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

using test_support::mode_of;
using test_support::read_file;

// The line of a back end in `device` once it listens on the peer port.
std::string listening_on(const netns::Device& device) {
    return "listening on " + device.address().to_string() + ":37789";
}
// Where the back end of `device` keeps its user data.
std::filesystem::path user_data_of(const netns::Device& device) {
    return device.data_home() / "orvelt/tavirin/user-data.json";
}

// The control port of every back end.
constexpr std::uint16_t control_port = 37788;
// The start failure as backend_host reports it when the control port cannot be had.
const std::string control_port_failure =
    "the back end did not start, cannot listen on 127.0.0.1:" + std::to_string(control_port);

// A listening socket on 127.0.0.1:`port` inside `device`, owned by user nobody when this process
// may take that identity (else, or when not `of_another_user`, by this process's user); closed at
// its end.
class ForeignListener {
public:
    ForeignListener(const netns::Device& device, std::uint16_t port, bool of_another_user = true) {
        device.run([&] {
            // The raw call changes this thread's identity only (glibc's wrapper would change
            // every thread's); the thread ends with the call.
            if (of_another_user && ::geteuid() == 0) {
                ASSERT_EQ(::syscall(SYS_setresuid, -1, nobody, -1), 0);
            }
            fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            ASSERT_GE(fd_, 0);
            sockaddr_in at{};
            at.sin_family = AF_INET;
            at.sin_port = htons(port);
            at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ASSERT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
            ASSERT_EQ(::listen(fd_, 16), 0);
        });
    }
    ~ForeignListener() {
        if (fd_ >= 0) ::close(fd_);
    }
    ForeignListener(const ForeignListener&) = delete;
    ForeignListener& operator=(const ForeignListener&) = delete;

    // The user the socket belongs to.
    uid_t owner() const {
        struct stat status {};
        return ::fstat(fd_, &status) == 0 ? status.st_uid : static_cast<uid_t>(-1);
    }
    // Whether a connection waits in its accept queue (none is ever accepted).
    bool connected_to() const {
        pollfd waiting{fd_, POLLIN, 0};
        return ::poll(&waiting, 1, 0) > 0;
    }

    static constexpr uid_t nobody = test_other_user::nobody;

private:
    int fd_ = -1;
};

using test_other_user::become_nobody;
using test_other_user::LockOfNobody;
using test_other_user::nobody;

// What user nobody, in a process of its own, gets from opening `path` for reading (and, with
// `lock`, from an exclusive flock through that descriptor): 0 when everything worked, else
// the errno. -1 when the process could not become nobody.
int as_nobody(const std::filesystem::path& path, bool lock) {
    const pid_t child = ::fork();
    if (child == 0) {
        // Only calls that are safe after a fork of a process with threads.
        if (!become_nobody()) ::_exit(255);
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) ::_exit(errno);
        if (lock && ::flock(fd, LOCK_EX | LOCK_NB) != 0) ::_exit(errno);
        ::_exit(0);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status) == 255 ? -1 : WEXITSTATUS(status);
}

class BackendHost : public netns::NetnsTest {
protected:
    BackendHost() : NetnsTest(1) {}

    netns::Process start(const std::vector<std::string>& args = {}) {
        std::vector<std::string> argv{BACKEND_HOST_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        return device(0).spawn(argv);
    }
    std::string listening() { return listening_on(device(0)); }
    std::filesystem::path data_file() { return user_data_of(device(0)); }
};

TEST_F(BackendHost, ServesUntilSigtermThenStopsInOrderAndRestoresOnRestart) {
    auto first = start();
    ASSERT_TRUE(wait_for_output(first, listening())) << first.output();
    const auto stopping = Clock::now();
    EXPECT_EQ(first.stop(20s), 0) << first.output();
    EXPECT_LT(Clock::now() - stopping, 10s);
    const std::string out = first.output();
    EXPECT_NE(out.find("backend_host: port 37788"), std::string::npos);
    for (const char* line :
         {"api server received interrupt signal", "terminating save_config_continuously",
          "[tavirin_desktop] terminating", "backend_host: terminated"}) {
        EXPECT_EQ(count_of(out, line), 1u) << line << "\n" << out;
    }
    EXPECT_LT(out.find("terminating save_config_continuously"),
              out.find("[tavirin_desktop] terminating"));
    const std::string saved = read_file(data_file());
    ASSERT_FALSE(saved.empty());

    auto second = start();
    ASSERT_TRUE(wait_for_output(second, listening())) << second.output();
    EXPECT_EQ(second.stop(20s), 0);
    EXPECT_EQ(second.output().find("resetting user data"), std::string::npos) << second.output();
    EXPECT_EQ(read_file(data_file()), saved);
}

TEST_F(BackendHost, TerminateRightAfterGetPort) {
    auto host = start({"terminate-at-once"});
    EXPECT_EQ(host.wait_for(30s), std::optional<int>(0)) << host.output();
    EXPECT_NE(host.output().find("[tavirin_desktop] terminating"), std::string::npos);
}

TEST_F(BackendHost, SecondTerminateAndGetPortAfterTerminate) {
    auto twice = start({"terminate-twice"});
    ASSERT_TRUE(wait_for_output(twice, listening())) << twice.output();
    EXPECT_EQ(twice.stop(20s), 0) << twice.output();
    EXPECT_NE(twice.output().find("backend_host: terminated"), std::string::npos);

    auto last = start({"port-after-terminate"});
    ASSERT_TRUE(wait_for_output(last, listening())) << last.output();
    EXPECT_EQ(last.stop(20s), 0);
    EXPECT_NE(last.output().find("backend_host: port again 37788"), std::string::npos);
}

// A back end whose control port is taken stops by itself; since it shares the first one's data
// folder too, its host ends by itself, with the failed start's status. The port and the folder
// are held by the user's own running instance: the failure says so, not which port was taken.
TEST_F(BackendHost, ControlPortTaken) {
    auto holder = start();
    ASSERT_TRUE(wait_for_output(holder, listening())) << holder.output();
    auto second = start();
    ASSERT_TRUE(wait_for_output(second, "[tavirin_desktop] terminating")) << second.output();
    EXPECT_EQ(second.wait_for(20s), std::optional<int>(1)) << second.output();
    EXPECT_NE(second.output().find(
                  "the back end did not start, the data folder is in use by another instance"),
              std::string::npos)
        << second.output();
    EXPECT_EQ(second.output().find(control_port_failure), std::string::npos) << second.output();
    // It shares the first one's data folder too: it neither read nor wrote it.
    EXPECT_EQ(second.output().find("read and apply stored settings"), std::string::npos)
        << second.output();
    EXPECT_EQ(holder.stop(20s), 0);
}

// The data folder is its user's alone: a first start makes it 0700 and its files 0600, and a
// start narrows what an earlier one left open to others (a leftover temporary file too).
// Another user then can neither read the stored texts nor take the lock that would keep every
// later start out, though the folders above are open to it.
TEST_F(BackendHost, TheDataFolderAndItsFilesAreItsUsersAlone) {
    const std::filesystem::path folder = data_file().parent_path();
    const std::filesystem::path lock = folder / "instance.lock";
    const std::filesystem::path tmp = folder / "user-data-tmp.json";
    auto first = start();
    ASSERT_TRUE(wait_for_output(first, listening())) << first.output();
    ASSERT_EQ(first.stop(20s), 0) << first.output();
    EXPECT_EQ(mode_of(folder), "0700");
    EXPECT_EQ(mode_of(data_file()), "0600");
    EXPECT_EQ(mode_of(lock), "0600");

    ::chmod(folder.c_str(), 0755);
    ::chmod(data_file().c_str(), 0644);
    ::chmod(lock.c_str(), 0644);
    std::ofstream(tmp) << "{";
    ::chmod(tmp.c_str(), 0644);
    // Every folder above the data folder lets others through, as a home folder often does.
    const auto outside_network = device(0).home().parent_path().parent_path().parent_path();
    for (auto above = folder.parent_path(); above != outside_network; above = above.parent_path())
        ::chmod(above.c_str(), 0755);

    auto again = start();
    ASSERT_TRUE(wait_for_output(again, listening())) << again.output();
    EXPECT_EQ(mode_of(folder), "0700");
    EXPECT_EQ(mode_of(data_file()), "0600");
    EXPECT_EQ(mode_of(lock), "0600");
    // Unless a save has replaced it since.
    if (std::filesystem::exists(tmp)) {
        EXPECT_EQ(mode_of(tmp), "0600");
    }
    EXPECT_EQ(again.stop(20s), 0) << again.output();

    // Between two runs, when the lock is free for whoever can open the file.
    if (::geteuid() != 0) GTEST_SKIP() << "only root can try the files as another user";
    ASSERT_EQ(as_nobody(folder.parent_path(), false), 0);
    EXPECT_EQ(as_nobody(data_file(), false), EACCES);
    EXPECT_EQ(as_nobody(lock, true), EACCES);
}

// Another user made the data folder first (0777, with a user-data.json of theirs), in a folder
// that every user may add to (XDG_DATA_HOME a sticky 1777 folder): the start fails with a reason
// that names the folder and why, and writes nothing there; its host ends by itself.
TEST_F(BackendHost, ADataFolderOfAnotherUserFailsTheStart) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can make a folder of another user";
    const std::filesystem::path shared = device(0).home().parent_path() / "shared";
    const std::filesystem::path folder = shared / "orvelt/tavirin";
    std::filesystem::create_directories(folder);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    const std::string theirs = R"({"name":"theirs","downloads_dir":"/tmp/theirs"})";
    test_support::write_file(folder / "user-data.json", theirs);
    for (const auto& made : {folder.parent_path(), folder, folder / "user-data.json"}) {
        ASSERT_EQ(::chown(made.c_str(), nobody, nobody), 0);
        ASSERT_EQ(::chmod(made.c_str(), 0777), 0);
    }
    const auto entries = test_support::folder_entries(folder);

    auto host = device(0).spawn({"env", "XDG_DATA_HOME=" + shared.string(), BACKEND_HOST_PATH});
    EXPECT_EQ(host.wait_for(20s), std::optional<int>(1)) << host.output();
    EXPECT_NE(host.output().find("the back end did not start, the data folder " + folder.string() +
                                 " belongs to another user"),
              std::string::npos)
        << host.output();
    EXPECT_EQ(host.output().find("read and apply stored settings"), std::string::npos)
        << host.output();
    EXPECT_EQ(test_support::folder_entries(folder), entries);
    EXPECT_EQ(read_file(folder / "user-data.json"), theirs);
    EXPECT_EQ(mode_of(folder), "0777");
    EXPECT_EQ(mode_of(folder / "user-data.json"), "0777");
}

// Links in place of the data files, to another file of the user's (a shell's start file): a save
// makes its temporary file anew instead of writing through the link, and a link in place of
// user-data.json fails the start with a reason that names it. The linked file stays as it was.
TEST_F(BackendHost, LinksInPlaceOfTheDataFilesAreNeverWrittenThrough) {
    auto first = start();
    ASSERT_TRUE(wait_for_output(first, listening())) << first.output();
    ASSERT_EQ(first.stop(20s), 0) << first.output();
    const std::filesystem::path bashrc = device(0).home() / ".bashrc";
    const std::string shell_start = "echo hello\n";
    test_support::write_file(bashrc, shell_start);

    const std::filesystem::path tmp = data_file().parent_path() / "user-data-tmp.json";
    std::filesystem::remove(tmp);
    std::filesystem::create_symlink(bashrc, tmp);
    auto saving = start();
    ASSERT_TRUE(wait_for_output(saving, listening())) << saving.output();
    ASSERT_EQ(saving.stop(20s), 0) << saving.output();  // the final save
    EXPECT_EQ(read_file(bashrc), shell_start);
    EXPECT_FALSE(std::filesystem::is_symlink(data_file()));
    EXPECT_NE(read_file(data_file()).find("\"uuid\":"), std::string::npos);

    std::filesystem::remove(data_file());
    std::filesystem::create_symlink(bashrc, data_file());
    auto linked = start();
    EXPECT_EQ(linked.wait_for(20s), std::optional<int>(1)) << linked.output();
    EXPECT_NE(linked.output().find("the back end did not start, the user data could not be "
                                   "loaded, " +
                                   data_file().string() + " is a symbolic link"),
              std::string::npos)
        << linked.output();
    EXPECT_EQ(read_file(bashrc), shell_start);
    EXPECT_TRUE(std::filesystem::is_symlink(data_file()));
}

// Started with a soft descriptor limit below the hard one, the back end raises it to the hard one.
TEST_F(BackendHost, RaisesTheSoftDescriptorLimitToTheHardOne) {
    auto host = device(0).spawn({"prlimit", "--nofile=256:4096", BACKEND_HOST_PATH});
    ASSERT_TRUE(wait_for_output(host, listening())) << host.output();
    std::istringstream limits(read_file("/proc/" + std::to_string(host.pid()) + "/limits"));
    std::string line;
    while (std::getline(limits, line) && !line.starts_with("Max open files")) {
    }
    std::istringstream figures(line.substr(std::string("Max open files").size()));
    std::string soft;
    std::string hard;
    figures >> soft >> hard;
    EXPECT_EQ(soft, "4096") << line;
    EXPECT_EQ(hard, "4096") << line;
    EXPECT_NE(host.output().find("open descriptor limit 4096"), std::string::npos) << host.output();
    EXPECT_EQ(host.stop(20s), 0);
}

class BackendHostWithPeer : public netns::NetnsTest {
protected:
    BackendHostWithPeer() : NetnsTest(2) {}

    std::string address(int index) { return device(index).address().to_string(); }
    netns::Process start_host() { return device(0).spawn({BACKEND_HOST_PATH}); }
    // Device 1 greets device 0 as a peer of the peer service and sends it a text.
    void say(const std::string& text) {
        auto peer = device(1).spawn({BACKEND_HOST_PATH, "say", address(0), text});
        ASSERT_EQ(peer.wait_for(30s), std::optional<int>(0)) << peer.output();
    }
    std::filesystem::path data_file() { return user_data_of(device(0)); }
};

// A change is on the disk within the throttle; a kill then loses nothing.
TEST_F(BackendHostWithPeer, KillAfterAChangeLosesNothingOlderThanTheThrottle) {
    auto host = start_host();
    ASSERT_TRUE(wait_for_output(host, "listening on " + address(0))) << host.output();
    say("kept across a kill");
    const auto said = Clock::now();
    const auto end = said + 10s;
    while (read_file(data_file()).find("kept across a kill") == std::string::npos &&
           Clock::now() < end)
        std::this_thread::sleep_for(10ms);
    EXPECT_LT(Clock::now() - said, 3s) << host.output();
    ::kill(host.pid(), SIGKILL);
    (void)host.wait_for(10s);

    auto again = start_host();
    ASSERT_TRUE(wait_for_output(again, "listening on " + address(0))) << again.output();
    EXPECT_EQ(again.output().find("resetting user data"), std::string::npos) << again.output();
    EXPECT_EQ(again.stop(20s), 0);
    EXPECT_NE(read_file(data_file()).find("kept across a kill"), std::string::npos);
}

// A peer that accepts connections but never answers does not hold the goodbye up.
TEST_F(BackendHostWithPeer, TerminateWithASilentPeerEndsWithinSeconds) {
    asio::io_context context;
    std::unique_ptr<asio::ip::tcp::acceptor> silent;
    device(1).run([&] {
        silent = std::make_unique<asio::ip::tcp::acceptor>(
            context, asio::ip::tcp::endpoint(device(1).address(), 37789));
    });
    auto host = start_host();
    ASSERT_TRUE(wait_for_output(host, "listening on " + address(0))) << host.output();
    say("from a peer that goes silent");
    const auto stopping = Clock::now();
    EXPECT_EQ(host.stop(20s), 0) << host.output();
    EXPECT_LT(Clock::now() - stopping, 8s) << host.output();
    EXPECT_NE(host.output().find("[tavirin_desktop] terminating"), std::string::npos);
}

// The device's identity as the file holds it: the first member.
std::string stored_identity(const std::string& file) {
    return file.substr(0, file.find(','));
}

// Two devices, each a namespace with a control port of its own, whose back ends are pointed
// at one data folder: only the folder's lock keeps the second one out.
class BackendHostSharingData : public netns::NetnsTest {
protected:
    BackendHostSharingData() : NetnsTest(2) {}

    // `wrapper` runs the back end (a program that ends in an exec of its arguments).
    netns::Process start_on(int index, std::vector<std::string> wrapper = {}) {
        // `env` replaces the device's own data folder with device 0's.
        for (std::string arg :
             {std::string("env"), "XDG_DATA_HOME=" + device(0).data_home().string(),
              std::string(BACKEND_HOST_PATH)})
            wrapper.push_back(std::move(arg));
        return device(index).spawn(wrapper);
    }
    std::filesystem::path data_file() { return user_data_of(device(0)); }
    std::filesystem::path data_folder() { return data_file().parent_path(); }

    // A first run leaves the folder as every later start finds it: the user data and the lock
    // file. The identity it saved.
    std::string first_run() {
        auto first = start_on(0);
        EXPECT_TRUE(wait_for_output(first, listening_on(device(0)))) << first.output();
        EXPECT_EQ(first.stop(20s), 0) << first.output();
        EXPECT_TRUE(std::filesystem::exists(data_folder() / "instance.lock"));
        return stored_identity(read_file(data_file()));
    }

    // The back end sees the data folder through a read-only mount of a mount namespace of its
    // own.
    std::vector<std::string> read_only_folder() {
        return {"unshare",
                "-m",
                "--propagation",
                "private",
                "sh",
                "-c",
                "mount --bind -o ro \"$0\" \"$0\" && exec \"$@\"",
                data_folder().string()};
    }

    // The back end may not write files of other users, as any user but root.
    static std::vector<std::string> without_file_override() {
        return {"setpriv", "--bounding-set=-dac_override,-dac_read_search"};
    }

    // A second back end on the folder, from device 1, ends by itself with the failed start's
    // status: the folder is held.
    void expect_held(std::vector<std::string> wrapper = {}) {
        auto second = start_on(1, std::move(wrapper));
        EXPECT_EQ(second.wait_for(20s), std::optional<int>(1)) << second.output();
        EXPECT_NE(second.output().find("the data folder is in use by another instance"),
                  std::string::npos)
            << second.output();
    }
};

// The second back end loads nothing, starts nothing, saves nothing and stops by itself, the
// way a back end stops when its data cannot be loaded; the first goes on, and the identity it
// keeps in the folder is the one the next start reads.
TEST_F(BackendHostSharingData, ASecondInstanceLeavesTheDataFolderToTheFirst) {
    auto first = start_on(0);
    ASSERT_TRUE(wait_for_output(first, listening_on(device(0)))) << first.output();
    const std::string identity = stored_identity(read_file(data_file()));
    ASSERT_NE(identity.find("\"uuid\":"), std::string::npos) << identity;

    // Its host ends by itself, and not with success.
    auto second = start_on(1);
    EXPECT_EQ(second.wait_for(20s), std::optional<int>(1)) << second.output();
    const std::string out = second.output();
    EXPECT_NE(out.find("the data folder is in use by another instance"), std::string::npos) << out;
    for (const char* line : {"read and apply stored settings", "save config process",
                             "listening on", "terminating save_config_continuously"}) {
        EXPECT_EQ(out.find(line), std::string::npos) << line << "\n" << out;
    }

    // The folder is free again once the first has stopped.
    EXPECT_EQ(first.stop(20s), 0) << first.output();
    auto next = start_on(1);
    ASSERT_TRUE(wait_for_output(next, listening_on(device(1)))) << next.output();
    EXPECT_EQ(next.output().find("resetting user data"), std::string::npos) << next.output();
    EXPECT_EQ(next.stop(20s), 0);
    EXPECT_EQ(stored_identity(read_file(data_file())), identity);
}

// A data folder on a read-only mount: the back end loads what is there and runs, the lock is
// taken through a descriptor for reading (a second instance still finds the folder held), and
// its saves fail with their own line.
TEST_F(BackendHostSharingData, AReadOnlyDataFolderLoadsAndRuns) {
    const std::string identity = first_run();
    auto host = start_on(0, read_only_folder());
    ASSERT_TRUE(wait_for_output(host, listening_on(device(0)))) << host.output();
    expect_held(read_only_folder());
    EXPECT_EQ(host.stop(20s), 0) << host.output();
    const std::string out = host.output();
    EXPECT_EQ(out.find("resetting user data"), std::string::npos) << out;
    EXPECT_NE(out.find("failed to save user data"), std::string::npos) << out;
    EXPECT_NE(out.find("Read-only file system (os error 30)"), std::string::npos) << out;
    EXPECT_EQ(stored_identity(read_file(data_file())), identity);
}

// A lock file that belongs to another user (as a run under sudo leaves it, or a start while the
// folder was open to others), whether its user may open it or not: the start replaces it by a
// file of its user's alone and holds that, instead of running without a lock; the folder is
// loaded and saved as always, and a second instance finds the folder held.
TEST_F(BackendHostSharingData, ALockFileOfAnotherUserIsReplacedAndHeld) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
    const std::string identity = first_run();
    const auto lock = data_folder() / "instance.lock";
    for (const mode_t mode : {0644, 0600}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(::chown(lock.c_str(), nobody, nobody), 0);
        ASSERT_EQ(::chmod(lock.c_str(), mode), 0);
        auto host = start_on(0, without_file_override());
        ASSERT_TRUE(wait_for_output(host, listening_on(device(0)))) << host.output();
        expect_held(without_file_override());
        struct stat replaced {};
        ASSERT_EQ(::lstat(lock.c_str(), &replaced), 0);
        EXPECT_TRUE(S_ISREG(replaced.st_mode));
        EXPECT_EQ(replaced.st_uid, ::geteuid());
        EXPECT_EQ(mode_of(lock), "0600");
        EXPECT_EQ(host.stop(20s), 0) << host.output();
        const std::string out = host.output();
        for (const char* line :
             {"resetting user data", "failed to save user data", "without a lock"})
            EXPECT_EQ(out.find(line), std::string::npos) << line << "\n" << out;
        EXPECT_EQ(stored_identity(read_file(data_file())), identity);
    }
}

// A folder of the user that others may write to, where that right cannot be taken back (a
// read-only mount): the start fails with a reason that names the folder and why.
TEST_F(BackendHostSharingData, ADataFolderOthersMayWriteToFailsTheStart) {
    first_run();
    ASSERT_EQ(::chmod(data_folder().c_str(), 0777), 0);
    auto host = start_on(0, read_only_folder());
    EXPECT_EQ(host.wait_for(20s), std::optional<int>(1)) << host.output();
    EXPECT_NE(
        host.output().find("the back end did not start, the data folder " + data_folder().string() +
                           " can be written by other users (mode 0777)"),
        std::string::npos)
        << host.output();
    EXPECT_EQ(mode_of(data_folder()), "0777");
}

// An earlier version left the lock file open to others, and a process of another user holds its
// lock: the start replaces the file by a new one of its user's alone, locks that and runs, and a
// second instance of the same user still finds the folder held.
TEST_F(BackendHostSharingData, ALockHeldOnlyByAnotherUsersProcessKeepsNobodyOut) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can hold a lock as another user";
    first_run();
    const auto lock = data_folder() / "instance.lock";
    ASSERT_EQ(::chmod(data_folder().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(lock.c_str(), 0644), 0);
    struct stat old_lock {};
    ASSERT_EQ(::stat(lock.c_str(), &old_lock), 0);
    const LockOfNobody foreign(lock);
    ASSERT_TRUE(foreign.holds());

    auto host = start_on(0);
    ASSERT_TRUE(wait_for_output(host, listening_on(device(0)))) << host.output();
    struct stat new_lock {};
    ASSERT_EQ(::lstat(lock.c_str(), &new_lock), 0);
    EXPECT_NE(new_lock.st_ino, old_lock.st_ino);
    EXPECT_TRUE(S_ISREG(new_lock.st_mode));
    EXPECT_EQ(new_lock.st_uid, ::geteuid());
    EXPECT_EQ(mode_of(lock), "0600");
    expect_held();
    EXPECT_EQ(host.stop(20s), 0) << host.output();
}

// Another user listens on the control port of device 1: a back end started there fails its start
// with a reason that names the port and ends its host by itself, before it reads the data folder
// or starts its peer side; nothing connects to that listener. Once with the data folder free, once
// with it held by a first instance on device 0; and a port held by another program of the same
// user, while no instance holds the folder, is named as well.
TEST_F(BackendHostSharingData, AControlPortHeldByAnotherUserFailsTheStart) {
    struct Case {
        const char* name;
        bool held;
        bool of_another_user;
    };
    for (const Case& c :
         {Case{"data folder free", false, true}, Case{"data folder held", true, true},
          Case{"the port held by the same user, data folder free", false, false}}) {
        SCOPED_TRACE(c.name);
        const bool held = c.held;
        std::optional<netns::Process> first;
        if (held) {
            first = start_on(0);
            ASSERT_TRUE(wait_for_output(*first, listening_on(device(0)))) << first->output();
        }
        const ForeignListener foreign(device(1), control_port, c.of_another_user);
        if (::geteuid() == 0) {
            ASSERT_EQ(foreign.owner(), c.of_another_user ? ForeignListener::nobody : 0u);
        }

        auto second = start_on(1);
        EXPECT_EQ(second.wait_for(20s), std::optional<int>(1)) << second.output();
        const std::string out = second.output();
        EXPECT_NE(out.find(control_port_failure), std::string::npos) << out;
        for (const char* line : {"read and apply stored settings", "listening on"}) {
            EXPECT_EQ(out.find(line), std::string::npos) << line << "\n" << out;
        }
        EXPECT_FALSE(foreign.connected_to());
        if (first) {
            EXPECT_EQ(first->stop(20s), 0) << first->output();
        }
    }
}

}  // namespace
}  // namespace tavirin::desktop
