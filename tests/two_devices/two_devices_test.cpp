// Two copies of the whole program, each in its own network namespace with its own folders, find
// each other and move a text and a file, driven through their windows as a user would; and one
// copy ends on a stop signal as when its window closes.

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "netns/netns.hpp"
#include "two_devices/device_program.hpp"

namespace tavirin::two_devices {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

constexpr std::size_t file_size = 50u << 20;
// A's sending rate: the 50 MiB take about 4 s, time enough to pause the transfer half-way.
constexpr const char* send_rate = "100mbit";

class TwoDevices : public netns::NetnsTest {
protected:
    TwoDevices() : NetnsTest(2) {}
};

std::vector<char> file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_random_file(const fs::path& path, std::size_t size) {
    std::mt19937_64 random(27);
    std::vector<std::uint64_t> words(size / sizeof(std::uint64_t));
    for (auto& w : words) w = random();
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(words.data()),
              static_cast<std::streamsize>(words.size() * sizeof(std::uint64_t)));
}

// The first start of a program: the window tells the user that the name can be set and opens the
// settings, where the user names the device (and picks `folder` for downloads, when given).
void name_device(DeviceProgram& program, const std::string& name, const std::string& folder = {}) {
    ASSERT_EQ(program.await("modal", "QMessageBox You can set your name in the settings"),
              "ok QMessageBox You can set your name in the settings");
    ASSERT_EQ(program.ask("close-modal"), "ok");
    // The dialog fills the name field from the back end, replacing what was typed before.
    const std::string dialog = program.await("modal", "QDialog user-");
    ASSERT_EQ(dialog.rfind("ok QDialog user-", 0), 0u) << dialog;
    if (!folder.empty()) {
        // The button shows the back end's folder once it has answered.
        ASSERT_EQ(program.await("folder", "/").rfind("ok /", 0), 0u);
        ASSERT_EQ(program.ask("folder " + folder), "ok");
    }
    ASSERT_EQ(program.ask("name " + name), "ok");
    ASSERT_EQ(program.await("modal", "none"), "ok none");
}

// The index of the first chat row that begins with `prefix`, in a "chat" answer.
int chat_row(const std::string& answer, const std::string& prefix) {
    std::string rows = answer.substr(3);
    int index = 0;
    for (std::size_t start = 0;;) {
        if (rows.compare(start, prefix.size(), prefix) == 0) return index;
        const auto next = rows.find(" | ", start);
        if (next == std::string::npos) return -1;
        start = next + 3;
        ++index;
    }
}

// The end of each program's log when the test failed.
struct LogsOnFailure {
    std::vector<std::pair<std::string, const DeviceProgram*>> programs;
    ~LogsOnFailure() {
        if (!::testing::Test::HasFailure()) return;
        for (const auto& [name, program] : programs) {
            std::cerr << "--- end of " << name << "'s log ---\n" << program->log_tail(80);
        }
    }
};

// The progress bar's value and maximum of the first chat row that begins with `prefix` (a file
// row: "<prefix> <state> <value>/<maximum> ..."); {-1, -1} when there is none.
std::pair<int, int> progress_of(const std::string& answer, const std::string& prefix) {
    const auto at = answer.find(prefix);
    if (at == std::string::npos) return {-1, -1};
    std::istringstream row(answer.substr(at + prefix.size()));
    std::string state;
    int value = -1;
    int maximum = -1;
    char slash = 0;
    row >> state >> value >> slash >> maximum;
    return {value, maximum};
}

TEST_F(TwoDevices, ATextAndAFileGoFromOneWindowToTheOther) {
    const auto shaped =
        device(0).exec({"tc", "qdisc", "add", "dev", netns::interface_name, "root", "tbf", "rate",
                        send_rate, "burst", "256kb", "latency", "100ms"});
    if (!shaped.ok()) GTEST_SKIP() << "cannot shape the sending rate with tc: " << shaped.output;
    DeviceProgram a(device(0), TAVIRIN_DEVICE_PROGRAM);
    DeviceProgram b(device(1), TAVIRIN_DEVICE_PROGRAM);
    ASSERT_TRUE(a.started() && b.started());
    const LogsOnFailure logs{{{"A", &a}, {"B", &b}}};
    const std::string a_ip = device(0).address().to_string();
    const std::string b_ip = device(1).address().to_string();

    name_device(a, "alpha");
    name_device(b, "beta");
    if (HasFatalFailure()) return;

    // Each lists the other within seconds, under the name its user gave.
    ASSERT_EQ(a.await("peers", b_ip + "=beta", seconds(20)), "ok " + b_ip + "=beta");
    ASSERT_EQ(b.await("peers", a_ip + "=alpha", seconds(20)), "ok " + a_ip + "=alpha");
    ASSERT_EQ(a.ask("select " + b_ip), "ok");
    ASSERT_EQ(b.ask("select " + a_ip), "ok");

    // A text typed on A shows on both sides and lands on B's clipboard.
    ASSERT_EQ(a.ask("text hello from alpha"), "ok");
    EXPECT_EQ(b.await("chat", "text down hello from alpha"), "ok text down hello from alpha");
    EXPECT_EQ(b.await("clipboard", "hello from alpha"), "ok hello from alpha");
    EXPECT_EQ(a.await("chat", "text up hello from alpha"), "ok text up hello from alpha");

    // A file dropped on A's window, paused and resumed there, arrives whole on B.
    const fs::path sent = device(0).home() / "big.bin";
    write_random_file(sent, file_size);
    ASSERT_EQ(a.ask("drop " + sent.string()), "ok");
    const std::string running = a.await("chat", "big.bin progressing");
    ASSERT_EQ(running.rfind("ok", 0), 0u) << running;
    const int row = chat_row(running, "file up big.bin");
    ASSERT_GE(row, 0) << running;
    ASSERT_EQ(a.ask("row " + std::to_string(row)), "ok");
    ASSERT_EQ(a.ask("pause"), "ok");
    const std::string paused = a.await("chat", "big.bin paused");
    ASSERT_EQ(paused.rfind("ok", 0), 0u) << paused;
    // B shows the file part-way, counted in bytes.
    const auto partial = progress_of(b.await("chat", "file down big.bin"), "file down big.bin");
    EXPECT_EQ(partial.second, static_cast<int>(file_size));
    EXPECT_GE(partial.first, 0);
    EXPECT_LT(partial.first, static_cast<int>(file_size));
    ASSERT_EQ(a.ask("resume"), "ok");

    const std::string bytes = std::to_string(file_size);
    const std::string done = "file down big.bin complete " + bytes + "/" + bytes;
    EXPECT_EQ(b.await("chat", done, seconds(60)).rfind("ok", 0), 0u);
    EXPECT_EQ(a.await("chat", "file up big.bin complete").rfind("ok", 0), 0u);
    const fs::path received = device(1).downloads() / "big.bin";
    ASSERT_TRUE(fs::exists(received));
    EXPECT_TRUE(file_bytes(received) == file_bytes(sent));

    EXPECT_EQ(a.quit(), 0);
    EXPECT_EQ(b.quit(), 0);
}

class StopSignal : public netns::NetnsTest, public ::testing::WithParamInterface<std::vector<int>> {
protected:
    StopSignal() : NetnsTest(1) {}
};

std::string signal_name(int number) {
    return std::string("SIG") + ::sigabbrev_np(number);
}

// What the user set a moment before the signal is there at the next start: the program stopped
// its back end, which saved, as when the window closes. Its paced save would have come seconds
// later. A session's end sends SIGHUP right after SIGTERM, and a process manager may send SIGTERM
// twice: the stop that the first began still ends with its save.
TEST_P(StopSignal, EndsTheProgramAsClosingItsWindowDoes) {
    const auto& signals = GetParam();
    const fs::path chosen = device(0).home() / "chosen";
    fs::create_directories(chosen);
    {
        DeviceProgram program(device(0), TAVIRIN_DEVICE_PROGRAM);
        ASSERT_TRUE(program.started());
        const LogsOnFailure logs{{{"the first run", &program}}};
        name_device(program, "gamma", chosen.string());
        if (HasFatalFailure()) return;
        // The back end holds both: the settings, opened again, show them.
        ASSERT_EQ(program.ask("settings"), "ok");
        ASSERT_EQ(program.await("modal", "QDialog gamma"), "ok QDialog gamma");
        ASSERT_EQ(program.await("folder", chosen.string()), "ok " + chosen.string());
        EXPECT_EQ(program.stop(signals), 0);
        const std::string first =
            std::to_string(signals.front()) + " (" + signal_name(signals.front()) + ")";
        EXPECT_TRUE(program.logged("ending on signal " + first));
    }
    DeviceProgram again(device(0), TAVIRIN_DEVICE_PROGRAM);
    ASSERT_TRUE(again.started());
    const LogsOnFailure logs{{{"the next run", &again}}};
    ASSERT_EQ(again.ask("settings"), "ok");
    EXPECT_EQ(again.await("modal", "QDialog gamma"), "ok QDialog gamma");
    EXPECT_EQ(again.await("folder", chosen.string()), "ok " + chosen.string());
    EXPECT_EQ(again.ask("close-modal"), "ok");
    EXPECT_EQ(again.quit(), 0);
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignal,
                         ::testing::Values(std::vector{SIGTERM}, std::vector{SIGHUP},
                                           std::vector{SIGINT}, std::vector{SIGTERM, SIGHUP},
                                           std::vector{SIGTERM, SIGTERM}),
                         [](const ::testing::TestParamInfo<std::vector<int>>& info) {
                             std::string name;
                             for (const int number : info.param) {
                                 name += (name.empty() ? "" : "_") + signal_name(number);
                             }
                             return name;
                         });

}  // namespace
}  // namespace tavirin::two_devices
