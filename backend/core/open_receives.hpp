#pragma once
// OpenReceives: the one bound on the receives open at once, of all devices together and over
// both peer protocols. Each open receive holds a place from its offer until its task has ended.
// Past the bound the address holding the most gives up first (oldest_of_largest_holder): an offer
// from it is refused, and an offer from an address holding at least two fewer makes that address's
// oldest receive give up its place, so that made-up devices of one host never keep an honest
// peer's files out. Each such move makes the shares strictly fairer, so re-offers of what gave up
// or was refused end in shares that differ by at most one, not in places swapped for ever.

#include <asio/ip/address.hpp>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

#include "async/signal.hpp"

namespace tavirin {

class OpenReceives : public std::enable_shared_from_this<OpenReceives> {
    struct Entry {
        std::uint64_t order = 0;
        asio::ip::address address;
        async::Signal give_up;
        bool giving_up = false;
    };

public:
    // The place of one open receive: released when it goes. `give_up` fires when another
    // address's offer needs the place; the receive then ends on its own.
    class Place {
    public:
        Place(Place&& other) noexcept = default;
        Place& operator=(Place&&) = delete;
        Place(const Place&) = delete;
        ~Place();
        async::Signal give_up() const { return give_up_; }

    private:
        friend class OpenReceives;
        Place(std::shared_ptr<OpenReceives> owner, std::uint64_t order, async::Signal give_up)
            : owner_(std::move(owner)), order_(order), give_up_(std::move(give_up)) {}
        std::shared_ptr<OpenReceives> owner_;
        std::uint64_t order_;
        async::Signal give_up_;
    };

    explicit OpenReceives(std::size_t bound) : bound_(bound) {}

    // A place for an offer from `from`, or none when it is refused.
    std::optional<Place> admit(const asio::ip::address& from);

private:
    void release(std::uint64_t order);

    const std::size_t bound_;
    std::mutex mutex_;
    std::uint64_t next_order_ = 0;
    // Oldest first. An entry that was told to give up still holds its place until its receive
    // has ended; it is not asked again.
    std::list<Entry> open_;
};

}  // namespace tavirin
