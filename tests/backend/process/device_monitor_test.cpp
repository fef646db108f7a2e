// The device monitor: a control connection that ends loses its record, and only its own.

#include <gtest/gtest.h>

#include "api2/connection.hpp"
#include "process/tasks.hpp"
#include "process_fixture.hpp"

namespace tavirin::process {
namespace {

using testing::ProcessLog;
using testing::TestDevice;
using testing::wait_until;

const DeviceId phone = absl::MakeUint128(12, 34);

class DeviceMonitor : public ::testing::Test {
protected:
    // Files a control connection for the phone and gives the phone's end of it.
    std::shared_ptr<TcpStream> connect() {
        auto [ours, theirs] = device.tcp_pair();
        (void)device.storage->attach_connection(
            phone, "phone", {make_stream(ours), asio::ip::make_address("127.0.0.1")});
        return theirs;
    }
    std::shared_ptr<api2::Api2Connection> connection() {
        auto known = device.storage->device_by_id(phone);
        return known ? known->connection : nullptr;
    }
    static std::string line(const char* what) {
        return "trace [device_monitor][" + device_id_text(phone) + "] " + what;
    }

    TestDevice device{1, "desk"};
};

TEST_F(DeviceMonitor, EndedConnectionIsRemovedAndTheDeviceCanReturn) {
    ProcessLog log;
    auto first = connect();  // open before the monitor starts: found by its first scan
    device.start(device_monitor(device.storage));
    ASSERT_TRUE(wait_until([&] { return log.has(line("started")); }));

    first->shutdown_send();
    first.reset();
    ASSERT_TRUE(wait_until([&] { return connection() == nullptr; }, std::chrono::seconds(1)));
    EXPECT_TRUE(wait_until([&] { return log.has(line("terminated")); }));
    EXPECT_EQ(log.count(line("closed")), 1u);

    // Back at once, and watched again.
    auto second = connect();
    EXPECT_TRUE(wait_until([&] { return log.count(line("started")) == 2; }));
    ASSERT_TRUE(connection());
    EXPECT_FALSE(connection()->is_closed());
}

// The device reconnects while the watcher of its old connection has not yet cleaned up: the
// clean-up leaves the new connection alone.
TEST_F(DeviceMonitor, CleanUpOfAnOldConnectionKeepsTheNewOne) {
    auto first = connect();
    std::weak_ptr<api2::Api2Connection> watched = connection();
    first->shutdown_send();
    ASSERT_TRUE(wait_until([&] { return connection()->is_closed(); }));
    auto second = connect();
    auto live = connection();
    ASSERT_TRUE(live && !live->is_closed());

    auto taken = device.storage->take_watched_connection(phone, watched);
    EXPECT_TRUE(taken.empty());
    EXPECT_EQ(connection(), live);

    // The watcher of the new one does take it.
    taken = device.storage->take_watched_connection(phone, live);
    EXPECT_EQ(taken.size(), 1u);
    EXPECT_EQ(connection(), nullptr);
}

TEST_F(DeviceMonitor, ReconnectRightAfterCloseKeepsTheNewConnection) {
    ProcessLog log;
    device.start(device_monitor(device.storage));
    auto first = connect();
    ASSERT_TRUE(wait_until([&] { return log.count(line("started")) == 1; }));
    first->shutdown_send();
    // Reconnect the moment the old connection reads closed, whether or not its watcher ran.
    ASSERT_TRUE(wait_until([&] {
        auto current = connection();
        return current == nullptr || current->is_closed();
    }));
    auto second = connect();
    ASSERT_TRUE(wait_until([&] { return log.count(line("terminated")) == 1; }));
    ASSERT_TRUE(wait_until([&] { return log.count(line("started")) == 2; }));
    auto live = connection();
    ASSERT_TRUE(live);
    EXPECT_FALSE(live->is_closed());

    second->shutdown_send();
    EXPECT_TRUE(wait_until([&] { return connection() == nullptr; }));
}

}  // namespace
}  // namespace tavirin::process
