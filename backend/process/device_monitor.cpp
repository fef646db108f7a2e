// device_monitor: a device whose control connection ends loses the connection's record, so
// that the peer list shows it gone and the device can be approved and connect again.
//
// One watcher task per open control connection. A watcher that sees its connection end takes
// out only that record (or one that has ended too): a device that reconnected at once keeps
// its new connection, whose own watcher starts at the next scan.
#include <unordered_map>

#include "api2/connection.hpp"
#include "async/task.hpp"
#include "core/storage.hpp"
#include "net/log.hpp"
#include "process/log_target.hpp"
#include "process/tasks.hpp"

namespace tavirin::process {

namespace {

// Writes the watcher's last line on every way out, once the watcher has begun to run.
class WatcherExit {
public:
    explicit WatcherExit(DeviceId id) : id_(id) {}
    WatcherExit(const WatcherExit&) = delete;
    WatcherExit& operator=(const WatcherExit&) = delete;
    ~WatcherExit() {
        net::logger(process_log_target)
            ->trace("[device_monitor][{}] terminated", device_id_text(id_));
    }

private:
    DeviceId id_;
};

asio::awaitable<void> device_monitor_task(async::Watch<bool>::Receiver closed, DeviceId id,
                                          std::weak_ptr<api2::Api2Connection> watched,
                                          std::shared_ptr<Storage> storage) {
    WatcherExit exit(id);
    // A change, or the sender gone: either way the connection has ended. A flag set after the
    // receiver was taken ends the wait at once.
    const bool changed = co_await closed.changed();
    (void)changed;
    net::logger(process_log_target)->trace("[device_monitor][{}] closed", device_id_text(id));
    auto taken = storage->take_watched_connection(id, watched);
    taken.clear();  // closes what is left of the connection, outside Storage's lock
}

struct Watcher {
    std::weak_ptr<api2::Api2Connection> connection;
    async::Task<void> task;
};

struct IdHash {
    std::size_t operator()(DeviceId id) const {
        return std::hash<std::uint64_t>()(absl::Uint128Low64(id) ^ absl::Uint128High64(id));
    }
};

bool watches(const Watcher& watcher, const std::shared_ptr<api2::Api2Connection>& connection) {
    return !watcher.connection.owner_before(connection) &&
           !connection.owner_before(watcher.connection);
}

}  // namespace

asio::awaitable<void> device_monitor(std::shared_ptr<Storage> storage) {
    auto log = net::logger(process_log_target);
    auto devices = storage->subscribe_devices();
    const auto runtime = async::Handle::current();
    // Dropped with this task; the watchers run on.
    std::unordered_map<DeviceId, Watcher, IdHash> watchers;
    for (;;) {
        std::erase_if(watchers, [](const auto& entry) { return entry.second.task.is_finished(); });
        std::vector<KnownDevice> list;
        {
            auto ref = devices.borrow_and_update();
            list = *ref;
        }
        for (const KnownDevice& device : list) {
            if (!device.connection) continue;
            auto closed = device.connection->closed();
            if (api2::reads_closed(closed)) continue;
            // One watcher per connection is enough; a device with a new connection gets a new
            // watcher, and the old one ends with its own connection.
            auto it = watchers.find(device.id);
            if (it != watchers.end() && watches(it->second, device.connection)) continue;
            log->trace("[device_monitor][{}] started", device_id_text(device.id));
            auto task = async::spawn(runtime, device_monitor_task(std::move(closed), device.id,
                                                                  device.connection, storage));
            watchers.insert_or_assign(device.id, Watcher{device.connection, std::move(task)});
        }
        list.clear();
        const bool more = co_await devices.changed();
        if (!more) co_return;
    }
}

}  // namespace tavirin::process
