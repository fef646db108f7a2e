#pragma once
// PeerSends: the files this back end sends to each peer of the gRPC peer service at once. Each
// send is a connection of its own to the peer's server, which holds only so many (256) and
// closes the oldest past that: a few hundred files sent at once would cut off the first of
// them. A send takes a place of its peer before it connects and gives it back when it ends.

#include <asio/awaitable.hpp>
#include <cstddef>
#include <map>
#include <mutex>

#include "async/semaphore.hpp"
#include "core/records.hpp"

namespace tavirin {

class PeerSends {
public:
    // Sends to one peer open at once: well below the peer server's bound of connections.
    static constexpr std::size_t per_peer = 16;

    // Waits for a place among the peer's sends; held until the permit goes. Cancel-safe: a
    // cancelled wait takes no place.
    asio::awaitable<async::SemaphorePermit> take(DeviceId peer) { return of(peer).acquire(); }

private:
    async::Semaphore of(DeviceId peer) {
        std::lock_guard lock(mutex_);
        auto found = open_.find(peer);
        if (found == open_.end()) found = open_.try_emplace(peer, per_peer).first;
        return found->second;
    }

    std::mutex mutex_;
    std::map<DeviceId, async::Semaphore> open_;
};

}  // namespace tavirin
