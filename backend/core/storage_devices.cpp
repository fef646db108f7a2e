// Storage: the known devices of api2 and their control connections. Every change publishes
// under the list's lock. The api2 layer (Api2Link) makes the records and starts a connection's
// motors; it only starts tasks and never takes a lock of Storage itself.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/storage.hpp"
#include "core/vocabulary_conv_chat.hpp"

namespace tavirin {

namespace {

std::vector<KnownDevice>::iterator find_id(std::vector<KnownDevice>& devices, DeviceId id) {
    return std::find_if(devices.begin(), devices.end(),
                        [&](const KnownDevice& d) { return d.id == id; });
}

constexpr const char* too_many_known_devices = "too many known devices";

[[noreturn]] void fail_assertion(const char* what) {
    std::fprintf(stderr, "assertion failed: %s\n", what);
    std::abort();
}

// Between two devices whose control connections crossed, both keep the one that the device of
// the smaller id dialled, whichever arrived first.
bool crossed_connection_wins(std::optional<DeviceId> own, DeviceId peer, const KnownDevice& kept,
                             const ControlConnection& arriving) {
    // Dialled by the same device, it is a reconnect, not a crossing: the live one stays. So it
    // does for one from another address: any host may greet with the peer's id, and only the
    // live connection's address is known to be the peer's. So it does, too, for one at another
    // address of this device, since both ends must judge alike: a device with two links that
    // dials from one and is dialled at the other sees one address of its peer where the peer
    // sees two; judged by the ids there, the live one would go while the peer refuses the
    // other, and neither would be left.
    if (!own || kept.dialled_by == arriving.dialled_by || kept.address != arriving.peer ||
        kept.own_address != arriving.own) {
        return false;
    }
    return (arriving.dialled_by == DialledBy::this_device) == (*own < peer);
}

// Ends a live connection that lost to a crossing one once Storage's lock is released: a
// request or transfer that still holds its handle would otherwise keep it open beside the
// winner.
struct EndedAfterLock {
    Api2Link* link = nullptr;
    std::shared_ptr<api2::Api2Connection> connection;
    ~EndedAfterLock() {
        if (link && connection) link->close(*connection);
    }
};

}  // namespace

void Storage::publish_devices() {
    devices_channel_.send_replace(devices_);
}

void Storage::set_api2_link(std::shared_ptr<Api2Link> link) {
    std::lock_guard lock(devices_mutex_);
    api2_link_ = std::move(link);
}

void Storage::push_device(KnownDevice device) {
    const std::uint64_t order = next_device_order_++;
    room_.add(storage::RoomIndex::List::Devices, order, device.id, device.address, device.seen);
    devices_.push_back(std::move(device));
    device_orders_.push_back(order);
}

void Storage::restore_devices(std::vector<Device> devices) {
    std::lock_guard lock(devices_mutex_);
    if (!devices_.empty()) fail_assertion("devices.is_empty()");
    if (!devices.empty() && !api2_link_) fail_assertion("the api2 link is set");
    // One entry per stored device, in the stored order: each with a new record (its handlers
    // start now, before any connection exists) and no connection.
    devices_.reserve(devices.size());
    device_orders_.reserve(devices.size());
    for (Device& device : devices) {
        push_device(KnownDevice{device.id, cut_device_name(std::move(device.name)),
                                api2_link_->new_record(device.id), nullptr});
    }
    publish_devices();
}

Storage::GoneDevice::~GoneDevice() {
    if (!device) return;
    const DeviceId id = device->id;
    auto map = storage.incoming_.lock();
    std::vector<RecordId> ids;
    for (const auto& [rid, record] : map.map())
        if (record.peer == id) ids.push_back(rid);
    (void)map.erase_if_still(ids, [](RecordId, const IncomingFile& record) {
        return !storage::KeepsDevice<IncomingFile>{}(record);
    });
}

bool Storage::make_device_room(GoneDevice& gone) {
    if (devices_.size() + held_device_places_ < max_known_devices_) return true;
    // Least recently seen first; devices not seen since the start keep their stored order.
    const auto oldest = room_.take_room(storage::RoomIndex::List::Devices);
    if (!oldest) return false;
    const auto at = static_cast<std::ptrdiff_t>(storage::place_of_order(device_orders_, *oldest));
    gone.device = std::move(devices_[static_cast<std::size_t>(at)]);
    devices_.erase(devices_.begin() + at);
    device_orders_.erase(device_orders_.begin() + at);
    return true;
}

Result<DevicePlace> Storage::hold_device_place(DeviceId id) {
    // Declared before the lock: the entry that made room goes (its connection closed, its record
    // ended) only after the lock is released.
    GoneDevice gone{*this};
    std::lock_guard lock(devices_mutex_);
    if (find_id(devices_, id) != devices_.end()) return DevicePlace();
    if (!make_device_room(gone)) return TaError::other(too_many_known_devices);
    ++held_device_places_;
    if (gone.device) publish_devices();
    return DevicePlace(this);
}

void Storage::release_device_place() {
    std::lock_guard lock(devices_mutex_);
    if (held_device_places_ != 0) --held_device_places_;
}

void DevicePlaceCount::release(Storage& storage) {
    storage.release_device_place();
}

Result<void> Storage::attach_connection(DeviceId id, std::string name, ControlConnection connection,
                                        DevicePlace place) {
    // Declared before the lock: a refused connection, a replaced handle and an entry that made
    // room are released (closed) only after the lock is.
    std::optional<ControlConnection> refused;
    std::shared_ptr<api2::Api2Connection> replaced;
    EndedAfterLock loser;
    GoneDevice gone{*this};
    name = cut_device_name(std::move(name));
    const auto own = own_id();
    const std::optional<DeviceId> own_id = own ? std::optional(*own) : std::nullopt;
    std::lock_guard lock(devices_mutex_);
    if (!api2_link_) fail_assertion("the api2 link is set");
    // The place becomes the entry's (or is given up for a known device).
    if (std::exchange(place.storage_, nullptr) && held_device_places_ != 0) --held_device_places_;
    if (find_id(devices_, id) == devices_.end() && !make_device_room(gone)) {
        // Nothing changed: publishing would wake the saver and every task that follows the list.
        refused.emplace(std::move(connection));
        return TaError::other(too_many_known_devices);
    }
    const asio::ip::address from = connection.peer;
    const asio::ip::address own_end = connection.own;
    const DialledBy dialled_by = connection.dialled_by;
    auto it = find_id(devices_, id);  // after the room was made, which moves entries
    if (it == devices_.end()) {
        auto record = api2_link_->new_record(id);
        auto handle = api2_link_->attach(*record, std::move(connection));
        push_device(
            KnownDevice{id, std::move(name), std::move(record), std::move(handle), dialled_by});
        it = std::prev(devices_.end());
    } else {
        it->name = std::move(name);
        const bool live = it->connection && !api2_link_->is_closed(*it->connection);
        if (live && !crossed_connection_wins(own_id, id, *it, connection)) {
            refused.emplace(std::move(connection));
        } else {
            // The winner is filed before the loser goes, so the device never leaves the list.
            replaced =
                std::exchange(it->connection, api2_link_->attach(*it->api2, std::move(connection)));
            it->dialled_by = dialled_by;
            if (live) {
                loser.link = api2_link_.get();
                loser.connection = replaced;
            }
        }
    }
    // The addresses are those of the connection the entry holds.
    if (!refused) {
        it->address = from;
        it->own_address = own_end;
    }
    it->seen = ++last_seen_;
    room_.change(storage::RoomIndex::List::Devices,
                 device_orders_[static_cast<std::size_t>(it - devices_.begin())], id, it->address,
                 it->seen);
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
