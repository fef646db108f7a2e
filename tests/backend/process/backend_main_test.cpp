// backend_main inside a network namespace made by the test: the peer side listens, sweeps and
// announces there only. The runtime is started from inside, so its threads (and every socket
// they make) belong to the namespace.
#include "process/backend_main.hpp"

#include <gtest/gtest.h>

#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <cerrno>
#include <mutex>

#include "backend/service/api/log_capture.hpp"
#include "backend_fixture.hpp"
#include "core/user_data.hpp"
#include "netns/netns.hpp"

namespace tavirin::process {
namespace {

using namespace std::chrono_literals;
using service::api::testing::LogCapture;
using testing::Backend;
using testing::read_file;
using testing::wait_until;
using testing::write_file;

// The trace lines of backend_main and its rounds, in order.
std::vector<std::string> main_lines(const LogCapture& log) {
    std::vector<std::string> out;
    const std::string prefix = "trace [tavirin] ";
    for (auto line : log.lines()) {
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        if (line.starts_with(prefix)) out.push_back(line.substr(prefix.size()));
    }
    return out;
}

// Whether `expected` appears in `lines` in this order, starting at `from`; the position after
// the last match, or nothing.
std::optional<std::size_t> in_order(const std::vector<std::string>& lines,
                                    const std::vector<std::string>& expected,
                                    std::size_t from = 0) {
    std::size_t at = from;
    for (const auto& want : expected) {
        while (at < lines.size() && lines[at] != want) ++at;
        if (at == lines.size()) return std::nullopt;
        ++at;
    }
    return at;
}

bool can_connect(const std::string& address) {
    asio::io_context context;
    asio::ip::tcp::socket socket(context);
    std::error_code error;
    socket.connect({asio::ip::make_address(address), peer_port}, error);
    return !error;
}

// What backend_main reported about its start, in order.
class StartReports {
public:
    StartReport report() {
        return [this](const std::optional<TaError>& failure) {
            std::lock_guard lock(mutex_);
            list_.push_back(failure);
        };
    }
    std::vector<std::optional<TaError>> list() const {
        std::lock_guard lock(mutex_);
        return list_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::optional<TaError>> list_;
};

// The fake's files, and a claim on the data folder that answers `claimed`.
class ClaimOs final : public fakes::FakeOs {
public:
    explicit ClaimOs(TaError claimed) : claimed_(std::move(claimed)) {}
    asio::awaitable<Result<std::unique_ptr<DataDirClaim>>> claim_data_dir() override {
        co_return claimed_;
    }

private:
    TaError claimed_;
};

class BackendMain : public netns::NetnsTest {
protected:
    BackendMain() : NetnsTest(1) {}

    // Whether the peer port on `address` accepts a connection now, tried from inside the device.
    bool accepts(const std::string& address) {
        bool open = false;
        device(0).run([&] { open = can_connect(address); });
        return open;
    }

    // The platform's interface listing fails: the placeholder "lo" is selected. `os` in place
    // of the fake when given.
    void start(std::shared_ptr<fakes::FakeOs> os = nullptr) {
        device(0).run([&] { b = std::make_unique<Backend>(4); });
        if (os) {
            b->os = std::move(os);
            b->storage = std::make_shared<Storage>(b->terminate, b->os);
        }
        b->os->set_interfaces(TaError::other("no interfaces"));
        b->storage->set_app_state(true);
        task = b->spawn(backend_main(b->storage, reports.report()));
    }

    std::unique_ptr<Backend> b;
    async::Task<void> task;
    StartReports reports;
};

TEST_F(BackendMain, StartsInOrderRebindsOnAnAddressChangeAndStops) {
    LogCapture log;
    start();
    ASSERT_TRUE(wait_until([&] { return log.count("listening on 127.0.0.1:37789") == 1; }));

    const std::vector<std::string> start_up{
        "read and apply stored settings",
        "save config process",
        "notify about name change my peers continuously process",
        "auto remove completed outgoing files process",
        "auto remove completed incoming files process",
        "auto remove completed text messages process",
        "auto change current network process",
        "set initial network",
        "set initial networks",
        "network interfaces monitor process",
        "prevent screen lock process",
        "copy messages process",
        "approve potential peers process",
        "device monitor process",
        "start transfer outgoing files process",
        "start transfer incoming files process",
        "start log incoming files process",
        "start log outgoing files process",
        "deliver text messages process",
        "waiting for resume signal",
        "about to start the api server anew",
        "prove peers",
        "scan local peers",
        "start accept connections process",
    };
    auto lines = main_lines(log);
    auto started = in_order(lines, start_up);
    ASSERT_TRUE(started) << fmt::format("{}", fmt::join(lines, "\n"));
    EXPECT_EQ(lines.front(), "read and apply stored settings");
    EXPECT_EQ(b->storage->subscribe_name().get().size(), 41u);
    EXPECT_TRUE(b->storage->subscribe_prevent_screen_lock().get());
    EXPECT_TRUE(b->storage->subscribe_settings_loaded().get());
    EXPECT_EQ(b->storage->current_interface(), default_loopback_interface());
    EXPECT_TRUE(std::filesystem::exists(b->data_file()));

    NetworkInterface eth0;
    eth0.name = "eth0";
    eth0.type_ = NetworkInterfaceType::Ethernet;
    eth0.inet = {device(0).address(), 24};
    eth0.default_ = true;
    b->storage->set_current_interface(eth0);
    // The "listening on" line comes before the bind: the port itself tells when it accepts.
    const std::string new_address = device(0).address().to_string();
    ASSERT_TRUE(
        wait_until([&] { return log.count("listening on " + new_address + ":37789") == 1; }));
    ASSERT_TRUE(wait_until([&] { return accepts(new_address); }));
    lines = main_lines(log);
    EXPECT_TRUE(in_order(
        lines,
        {"local network changed", "interrupting the api server",
         "waiting for the api server to finish", "api server finished", "waiting for resume signal",
         "about to start the api server anew", "start accept connections process"},
        *started))
        << fmt::format("{}", fmt::join(lines, "\n"));
    // The server's own lines run beside the round's.
    EXPECT_TRUE(in_order(lines,
                         {"local network changed", "api server received interrupt signal",
                          "api server stopped with no error", "api server finished"},
                         *started));
    EXPECT_FALSE(accepts("127.0.0.1"));

    const std::size_t before_stop = main_lines(log).size();
    b->terminate.fire();
    EXPECT_TRUE(task.wait().ok());
    lines = main_lines(log);
    const std::vector<std::string> after(lines.begin() + static_cast<long>(before_stop),
                                         lines.end());
    // Nothing is left to restart the transfers that the server's drain pauses.
    EXPECT_TRUE(in_order(
        after,
        {"ending the resumers and the text delivery", "the resumers and the text delivery ended",
         "api server received interrupt signal", "api server stopped with no error"}))
        << fmt::format("{}", fmt::join(after, "\n"));
    EXPECT_FALSE(in_order(after, {"waiting for the api server to finish"}));
    EXPECT_EQ(log.count("trace [tavirin::process] terminating save_config_continuously"), 1u);
    EXPECT_EQ(reports.list(), std::vector<std::optional<TaError>>{std::nullopt});
}

// A file system without locks (a network share without its lock service): the back end warns
// and runs as it would with the lock.
TEST_F(BackendMain, AFolderWithoutLocksIsUsedWithAWarning) {
    LogCapture log;
    start(std::make_shared<ClaimOs>(error_from_errno(ENOLCK)));
    ASSERT_TRUE(wait_until([&] { return log.count("listening on 127.0.0.1:37789") == 1; }));
    EXPECT_EQ(log.count("warning [tavirin] using the data folder without a lock, Other { No locks "
                        "available (os error 37) }"),
              1u);
    EXPECT_TRUE(b->storage->subscribe_settings_loaded().get());
    EXPECT_TRUE(std::filesystem::exists(b->data_file()));
    EXPECT_EQ(reports.list(), std::vector<std::optional<TaError>>{std::nullopt});
    b->terminate.fire();
    EXPECT_TRUE(task.wait().ok());
}

// Loaded as stored: absent means on.
TEST_F(BackendMain, PreventScreenLockFromTheStoredRecord) {
    for (std::optional<bool> stored : {std::optional<bool>(), std::optional<bool>(false)}) {
        b.reset();
        device(0).run([&] { b = std::make_unique<Backend>(2); });
        UserData data = default_user_data();
        data.prevent_screen_lock = stored;
        std::string text;
        user_data_serialize(data, text);
        write_file(b->data_file(), text);
        b->storage->set_app_state(true);
        auto main = b->spawn(backend_main(b->storage, {}));
        auto loaded = b->storage->subscribe_settings_loaded();
        ASSERT_TRUE(wait_until([&] { return loaded.get(); }));
        EXPECT_EQ(b->storage->subscribe_prevent_screen_lock().get(), stored.value_or(true));
        EXPECT_EQ(b->storage->own_id().value(), data.uuid);
        b->terminate.fire();
        EXPECT_TRUE(main.wait().ok());
    }
}

TEST(BackendMainStops, WhileWaitingToRunAndWhenTheFileCannotBeOpened) {
    {
        Backend b;
        auto main = b.spawn(backend_main(b.storage, {}));
        b.terminate.fire();  // never set running
        EXPECT_TRUE(main.wait().ok());
    }
    {
        Backend b;
        std::filesystem::create_directories(b.data_file());
        StartReports reports;
        b.storage->set_app_state(true);
        auto main = b.spawn(backend_main(b.storage, reports.report()));
        EXPECT_TRUE(main.wait().ok());
        EXPECT_EQ(reports.list(), std::vector<std::optional<TaError>>{
                                      TaError::other(std::string(user_data_not_loaded_text))});
        EXPECT_FALSE(b.storage->subscribe_settings_loaded().get());
    }
}

// Another instance holds the data folder: nothing is read or written, and the start fails with
// the reason.
TEST(BackendMainStops, WhenAnotherInstanceHoldsTheDataFolder) {
    Backend b;
    const TaError held = TaError::user_friendly(std::string(data_dir_in_use_text));
    b.os = std::make_shared<ClaimOs>(held);
    b.storage = std::make_shared<Storage>(b.terminate, b.os);
    StartReports reports;
    b.storage->set_app_state(true);
    auto main = b.spawn(backend_main(b.storage, reports.report()));
    EXPECT_TRUE(main.wait().ok());
    EXPECT_EQ(reports.list(), std::vector<std::optional<TaError>>{held});
    EXPECT_FALSE(b.storage->subscribe_settings_loaded().get());
    EXPECT_FALSE(std::filesystem::exists(b.data_file()));
}

}  // namespace
}  // namespace tavirin::process
