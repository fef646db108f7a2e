// Storage: the peers of the gRPC peer service. Every change publishes under the list's lock.
#include <fmt/format.h>

#include <algorithm>

#include "core/storage.hpp"

namespace tavirin {

namespace {

std::vector<Peer>::iterator find_id(std::vector<Peer>& peers, DeviceId id) {
    return std::find_if(peers.begin(), peers.end(), [&](const Peer& p) { return p.id == id; });
}

// The entry with `expected`'s id while it still equals `expected`. Otherwise the end, and a
// peer that is still known is copied back into `expected` for the caller to retry with.
std::vector<Peer>::iterator find_unchanged(std::vector<Peer>& peers, Peer& expected) {
    auto it = find_id(peers, expected.id);
    if (it == peers.end() || *it == expected) return it;
    expected.name = it->name;
    expected.ip = it->ip;
    return peers.end();
}

}  // namespace

void Storage::publish_peers() {
    peers_channel_.send_replace(peers_);
}

void Storage::erase_peer(std::size_t index) {
    room_.remove(storage::RoomIndex::List::Peers, peer_orders_[index]);
    peers_.erase(peers_.begin() + static_cast<std::ptrdiff_t>(index));
    peer_orders_.erase(peer_orders_.begin() + static_cast<std::ptrdiff_t>(index));
}

bool Storage::update_peer(Peer& expected, Peer& replacement) {
    replacement.name = cut_device_name(std::move(replacement.name));
    std::lock_guard lock(peers_mutex_);
    auto it = find_unchanged(peers_, expected);
    if (it == peers_.end()) return false;
    std::swap(*it, replacement);
    // In its place: a new address, or even a new id, keeps the entry's age.
    room_.change(storage::RoomIndex::List::Peers,
                 peer_orders_[static_cast<std::size_t>(it - peers_.begin())], it->id, it->ip);
    publish_peers();
    return true;
}

bool Storage::remove_peer(Peer& expected) {
    std::lock_guard lock(peers_mutex_);
    auto it = find_unchanged(peers_, expected);
    if (it == peers_.end()) return false;
    erase_peer(static_cast<std::size_t>(it - peers_.begin()));
    publish_peers();
    return true;
}

PeerAddition Storage::add_peer_if_unknown(Peer peer) {
    using Outcome = PeerAddition::Outcome;
    peer.name = cut_device_name(std::move(peer.name));
    // The only operation that holds two locks: devices first, then peers. The check for a
    // connected device and the insertion are one step.
    std::lock_guard devices_lock(devices_mutex_);
    std::lock_guard peers_lock(peers_mutex_);
    if (find_id(peers_, peer.id) != peers_.end()) return {Outcome::Known};
    bool connected_device = std::any_of(devices_.begin(), devices_.end(), [&](const auto& d) {
        return d.id == peer.id && d.connection != nullptr;
    });
    if (connected_device) return {Outcome::Known};
    if (peers_.size() >= max_peers_) {
        // One host may say Hello with any number of made-up ids: the oldest peer of the address
        // that holds the most makes room, never one that transfers or texts name.
        const auto gone = room_.take_room(storage::RoomIndex::List::Peers);
        if (!gone) return {Outcome::Full};
        erase_peer(storage::place_of_order(peer_orders_, *gone));
    }
    const std::uint64_t order = next_peer_order_++;
    room_.add(storage::RoomIndex::List::Peers, order, peer.id, peer.ip);
    peers_.push_back(std::move(peer));
    peer_orders_.push_back(order);
    publish_peers();
    return {Outcome::Added};
}

std::optional<Peer> Storage::remove_peer_by_ip(const asio::ip::address& ip) {
    std::lock_guard lock(peers_mutex_);
    auto it = std::find_if(peers_.begin(), peers_.end(), [&](const Peer& p) { return p.ip == ip; });
    if (it == peers_.end()) return std::nullopt;
    Peer removed = std::move(*it);
    erase_peer(static_cast<std::size_t>(it - peers_.begin()));
    publish_peers();
    return removed;
}

std::vector<Peer> Storage::peers_with_id(DeviceId id) const {
    std::lock_guard lock(peers_mutex_);
    std::vector<Peer> found;
    std::copy_if(peers_.begin(), peers_.end(), std::back_inserter(found),
                 [&](const Peer& p) { return p.id == id; });
    return found;
}

std::vector<Peer> Storage::peers_with_ip(const asio::ip::address& ip) const {
    std::lock_guard lock(peers_mutex_);
    std::vector<Peer> found;
    std::copy_if(peers_.begin(), peers_.end(), std::back_inserter(found),
                 [&](const Peer& p) { return p.ip == ip; });
    return found;
}

std::optional<Peer> Storage::peer_by_id(DeviceId id) const {
    auto found = peers_with_id(id);
    if (found.empty()) return std::nullopt;
    return std::move(found.front());
}

std::optional<Peer> Storage::peer_by_ip(const asio::ip::address& ip) const {
    auto found = peers_with_ip(ip);
    if (found.empty()) return std::nullopt;
    return std::move(found.front());
}

std::vector<Peer> storage_peers_snapshot(const Storage& storage) {
    std::lock_guard lock(storage.peers_mutex_);
    return storage.peers_;
}

bool storage_peer_lookup(const Storage& storage, const asio::ip::address& ip) {
    return !storage.peers_with_ip(ip).empty();
}

std::string peer_url(const Peer& peer) {
    // Without brackets an IPv6 address would run into the port.
    if (peer.ip.is_v6()) return fmt::format("http://[{}]:{}", peer.ip.to_string(), peer_port);
    return fmt::format("http://{}:{}", peer.ip.to_string(), peer_port);
}

}  // namespace tavirin
