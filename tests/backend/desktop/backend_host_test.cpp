// The exported functions, each scenario a whole back end in a process of its own inside a
// network namespace made by the test (gRPC makes sockets on its own threads).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "netns/netns.hpp"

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

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

class BackendHost : public netns::NetnsTest {
protected:
    BackendHost() : NetnsTest(1) {}

    netns::Process start(const std::vector<std::string>& args = {}) {
        std::vector<std::string> argv{BACKEND_HOST_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        return device(0).spawn(argv);
    }
    std::string listening() const {
        return "listening on " + const_cast<BackendHost*>(this)->device(0).address().to_string() +
               ":37789";
    }
    std::filesystem::path data_file() {
        return device(0).data_home() / "orvelt/tavirin/user-data.json";
    }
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
    const std::string saved = read_text(data_file());
    ASSERT_FALSE(saved.empty());

    auto second = start();
    ASSERT_TRUE(wait_for_output(second, listening())) << second.output();
    EXPECT_EQ(second.stop(20s), 0);
    EXPECT_EQ(second.output().find("resetting user data"), std::string::npos) << second.output();
    EXPECT_EQ(read_text(data_file()), saved);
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

// A back end whose control port is taken stops by itself; terminate then returns at once.
TEST_F(BackendHost, ControlPortTaken) {
    auto holder = start();
    ASSERT_TRUE(wait_for_output(holder, listening())) << holder.output();
    auto second = start();
    ASSERT_TRUE(wait_for_output(second, "[tavirin_desktop] terminating")) << second.output();
    const auto stopping = Clock::now();
    EXPECT_EQ(second.stop(20s), 0) << second.output();
    EXPECT_LT(Clock::now() - stopping, 3s);
    EXPECT_EQ(holder.stop(20s), 0);
}

}  // namespace
}  // namespace tavirin::desktop
