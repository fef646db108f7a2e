// transfer_outgoing_files: starts a SendTask for every outgoing transfer marked to go on
// whose device is connected. The task claims the record (its state leaves Paused), so the
// next pass passes it over; a second task for a record still Paused is refused its claim.
#include "api2/connection.hpp"
#include "async/task.hpp"
#include "core/storage.hpp"
#include "net/log.hpp"
#include "process/log_target.hpp"
#include "process/record_filters.hpp"
#include "process/resume_passes.hpp"
#include "process/tasks.hpp"
#include "process/transfer_resumers.hpp"
#include "transfer/api2_peer_link.hpp"
#include "transfer/send_task.hpp"
#include "transfer/transfer_id.hpp"

namespace tavirin::process {

namespace {

// A handle stays in the list until the device monitor withdraws it, a moment after its
// connection has closed: a request on it would only fail with "connection lost".
bool connection_live(const KnownDevice& device) {
    return device.connection && !device.connection->is_closed();
}

}  // namespace

std::vector<KnownDevice> connected_devices(const std::vector<KnownDevice>& devices) {
    std::vector<KnownDevice> out;
    for (const KnownDevice& device : devices)
        if (connection_live(device)) out.push_back(device);
    return out;
}

const KnownDevice* device_for(const std::vector<KnownDevice>& devices, DeviceId peer) {
    for (const KnownDevice& device : devices)
        if (device.id == peer) return connection_live(device) ? &device : nullptr;
    return nullptr;
}

asio::awaitable<void> transfer_outgoing_files_paced(std::shared_ptr<Storage> storage,
                                                    std::chrono::steady_clock::duration period) {
    auto log = net::logger(process_log_target);
    auto pass = [storage, log](OutgoingList candidates,
                               std::vector<KnownDevice> devices) -> asio::awaitable<void> {
        for (auto& [id, record] : candidates) {
            const KnownDevice* device = device_for(devices, record.peer);
            if (device == nullptr) continue;
            log->trace("[transfer_outgoing_files] resume file {}", record.name);
            auto task = std::make_unique<transfer::SendTask>(
                transfer::new_transfer_id(), id, record, Device{device->id, device->name},
                transfer::Api2PeerLink::of(*device), storage);
            async::spawn(transfer::SendTask::run(std::move(task))).detach();
        }
        co_return;
    };
    co_await resume_passes<OutgoingList>(storage->subscribe_outgoing(),
                                         storage->subscribe_devices(), period, outgoing_to_resume,
                                         pass);
}

asio::awaitable<void> transfer_outgoing_files(std::shared_ptr<Storage> storage) {
    return transfer_outgoing_files_paced(std::move(storage), resume_period);
}

}  // namespace tavirin::process
