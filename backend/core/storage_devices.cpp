// Storage: the known devices of api2 and their control connections. Every change publishes
// under the list's lock. The api2 layer (Api2Link) makes the records and starts a connection's
// motors; it only starts tasks and never takes a lock of Storage itself.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "core/storage.hpp"
#include "core/vocabulary_conv_chat.hpp"

namespace tavirin {

namespace {

std::vector<KnownDevice>::iterator find_id(std::vector<KnownDevice>& devices, DeviceId id) {
    return std::find_if(devices.begin(), devices.end(),
                        [&](const KnownDevice& d) { return d.id == id; });
}

[[noreturn]] void fail_assertion(const char* what) {
    std::fprintf(stderr, "assertion failed: %s\n", what);
    std::abort();
}

// One entry per stored device, in the stored order: each with a new record (its handlers
// start now, before any connection exists) and no connection.
void collect_known_devices(std::vector<Device> devices, Api2Link& link,
                           std::vector<KnownDevice>& entries) {
    entries.reserve(entries.size() + devices.size());
    for (Device& device : devices) {
        entries.push_back(KnownDevice{device.id, cut_device_name(std::move(device.name)),
                                      link.new_record(device.id), nullptr});
    }
}

}  // namespace

void Storage::publish_devices() {
    devices_channel_.send_replace(devices_);
}

void Storage::set_api2_link(std::shared_ptr<Api2Link> link) {
    std::lock_guard lock(devices_mutex_);
    api2_link_ = std::move(link);
}

void Storage::restore_devices(std::vector<Device> devices) {
    std::lock_guard lock(devices_mutex_);
    if (!devices_.empty()) fail_assertion("devices.is_empty()");
    if (!devices.empty() && !api2_link_) fail_assertion("the api2 link is set");
    collect_known_devices(std::move(devices), *api2_link_, devices_);
    publish_devices();
}

Result<void> Storage::attach_connection(DeviceId id, std::string name,
                                        ControlConnection connection) {
    // Declared before the lock: a refused connection and a replaced handle are released
    // (closed) only after the lock is.
    std::optional<ControlConnection> refused;
    std::shared_ptr<api2::Api2Connection> replaced;
    name = cut_device_name(std::move(name));
    std::lock_guard lock(devices_mutex_);
    if (!api2_link_) fail_assertion("the api2 link is set");
    auto it = find_id(devices_, id);
    if (it == devices_.end() && devices_.size() >= max_known_devices) {
        // Nothing changed: publishing would wake the saver and every task that follows the list.
        refused.emplace(std::move(connection));
        return TaError::other("too many known devices");
    }
    if (it == devices_.end()) {
        auto record = api2_link_->new_record(id);
        auto handle = api2_link_->attach(*record, std::move(connection));
        devices_.push_back(KnownDevice{id, std::move(name), std::move(record), std::move(handle)});
    } else {
        it->name = std::move(name);
        if (it->connection && !api2_link_->is_closed(*it->connection)) {
            refused.emplace(std::move(connection));
        } else {
            replaced =
                std::exchange(it->connection, api2_link_->attach(*it->api2, std::move(connection)));
        }
    }
    publish_devices();
    return {};
}

void Storage::rename_device(DeviceId id, std::string name) {
    name = cut_device_name(std::move(name));
    std::lock_guard lock(devices_mutex_);
    auto it = find_id(devices_, id);
    if (it != devices_.end()) it->name = std::move(name);
    publish_devices();
}

std::optional<KnownDevice> Storage::device_by_id(DeviceId id) const {
    std::lock_guard lock(devices_mutex_);
    auto it = std::find_if(devices_.begin(), devices_.end(),
                           [&](const KnownDevice& d) { return d.id == id; });
    if (it == devices_.end()) return std::nullopt;
    return *it;
}

std::vector<std::shared_ptr<api2::Api2Connection>> Storage::take_connections(
    std::optional<DeviceId> id) {
    std::vector<std::shared_ptr<api2::Api2Connection>> taken;
    std::lock_guard lock(devices_mutex_);
    for (KnownDevice& device : devices_) {
        if (id && device.id != *id) continue;
        if (device.connection) taken.push_back(std::move(device.connection));
        device.connection = nullptr;
    }
    publish_devices();
    return taken;
}

std::vector<std::shared_ptr<api2::Api2Connection>> Storage::take_watched_connection(
    DeviceId id, const std::weak_ptr<api2::Api2Connection>& watched) {
    std::vector<std::shared_ptr<api2::Api2Connection>> taken;
    std::lock_guard lock(devices_mutex_);
    for (KnownDevice& device : devices_) {
        if (device.id != id || !device.connection) continue;
        // Compared by owner, so that a handle freed meanwhile never equals a new one that the
        // allocator happened to put at the same address.
        const bool same =
            !watched.owner_before(device.connection) && !device.connection.owner_before(watched);
        if (same || api2_link_->is_closed(*device.connection)) {
            taken.push_back(std::move(device.connection));
            device.connection = nullptr;
        }
    }
    publish_devices();
    return taken;
}

bool storage_device_lookup(const Storage& storage, const asio::ip::address& ip) {
    std::lock_guard lock(storage.devices_mutex_);
    return std::any_of(storage.devices_.begin(), storage.devices_.end(), [&](const auto& d) {
        return d.connection && storage.api2_link_->peer_address(*d.connection) == ip;
    });
}

std::vector<std::shared_ptr<api2::Api2>> storage_devices_for_notify(const Storage& storage) {
    std::lock_guard lock(storage.devices_mutex_);
    std::vector<std::shared_ptr<api2::Api2>> live;
    for (const KnownDevice& device : storage.devices_) {
        if (device.connection && !storage.api2_link_->is_closed(*device.connection)) {
            live.push_back(device.api2);
        }
    }
    return live;
}

std::vector<ConnectedDevice> storage_connected_devices(const Storage& storage) {
    std::lock_guard lock(storage.devices_mutex_);
    std::vector<ConnectedDevice> live;
    for (const KnownDevice& device : storage.devices_) {
        if (device.connection && !storage.api2_link_->is_closed(*device.connection)) {
            live.push_back(
                {device.id, device.name, storage.api2_link_->peer_address(*device.connection)});
        }
    }
    return live;
}

}  // namespace tavirin
