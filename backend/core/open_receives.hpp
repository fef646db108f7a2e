#pragma once
// OpenReceives: the one bound on the receives open at once, of all devices together and over
// both peer protocols. Each open receive holds a place from its offer until its task has ended.
// Past the bound the address holding the most gives up first (oldest_of_largest_holder): an offer
// from it is refused, and an offer from an address holding at least two fewer makes that address's
// oldest receive give up its place, so that made-up devices of one host never keep an honest
// peer's files out. Each such move makes the shares strictly fairer, so re-offers of what gave up
// or was refused end in shares that differ by at most one, not in places swapped for ever.
//
// That leaves one case where places never move: every address holds one, and more addresses
// want one (a host that greets from many addresses, each holding its receive open, or more
// devices than places). Then places go round. Each place that has been its receive's for a turn
// calls the next address refused a place (and offering again since), in the order of their
// addresses, going on from the last one called and round again; a called address takes the
// oldest place at its next offer. A place so taken moves from an address holding one to one
// holding none, so the shares stay as fair as they were. An address that lets keeps_waiting go
// by without an offer has stopped waiting, called or not, and the round goes on without it. An
// address called goes to the end of the round, so none comes ahead of another twice.
//
// A refused sender offers again within a pause (longest_pause): a called one takes its place
// within a pause of the place's turn, and one that stopped offering frees its call within
// keeps_waiting and two pauses, less than a turn. So each place calls an address at least every
// turn and a pause (64 s), and an address that keeps offering gets a place within a turn and a
// pause, and as much more for each bound's worth of addresses ahead of it in the round (after
// the last one called and before it, in address order, that offer before it is called): with
// 64 places, 64 s with up to 63 ahead, 128 s with 64 to 127, and so on; however many addresses
// there are, however fast they offer or however soon they stop. That is for places held until
// told to give up, as a host keeping them holds them: a receive that ends by itself frees its
// place for whoever offers first, outside the round.
//
// The waiting addresses are remembered up to a bound. A full list forgets first one that has let
// two pauses go by without an offer, which no sender that is still waiting does, and otherwise
// the farthest in the round, which costs it nothing, as its rank is its address: all those
// nearer have offered within two pauses, so none stops waiting before it offers again, and the
// round calls no more than two bounds' worth of them meanwhile.

#include <asio/ip/address.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "async/signal.hpp"

namespace tavirin {

class OpenReceives : public std::enable_shared_from_this<OpenReceives> {
public:
    using Clock = std::chrono::steady_clock;

    // How long a place is its receive's own while addresses wait for one: long enough that
    // most files end within it and a resume's hash of what came is worth its cost.
    static constexpr Clock::duration turn = std::chrono::minutes(1);
    // A refused sender's longest pause between two offers.
    static constexpr Clock::duration longest_pause = std::chrono::seconds(4);
    // How long an address refused a place counts as waiting without offering again: well above
    // a refused sender's longest pause, and above three of them, which forgetting a waiting
    // address needs (see above).
    static constexpr Clock::duration keeps_waiting = std::chrono::seconds(15);
    // The addresses remembered as waiting at once: as many as the known devices.
    static constexpr std::size_t most_waiting = 4096;

private:
    struct Entry {
        std::uint64_t order = 0;
        asio::ip::address address;
        async::Signal give_up;
        Clock::time_point since;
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

    // A place for an offer from `from` at `now`, or none when it is refused.
    std::optional<Place> admit(const asio::ip::address& from, Clock::time_point now = Clock::now());

private:
    void release(std::uint64_t order);
    // Whether `from`, holding no place where every address holds at most one, takes the oldest
    // place now; otherwise it waits.
    bool takes_turn(const asio::ip::address& from, Clock::time_point now);
    using Waiting = std::map<asio::ip::address, Clock::time_point>;
    // Makes room in the full list of waiting addresses.
    void forget_one_waiting(Clock::time_point now);
    // The waiting address the round calls next; waiting_ holds at least one.
    Waiting::iterator next_in_round();
    // Takes a waiting address off both of its indexes.
    void stop_waiting(Waiting::iterator it);

    const std::size_t bound_;
    std::mutex mutex_;
    std::uint64_t next_order_ = 0;
    // Oldest first. An entry that was told to give up still holds its place until its receive
    // has ended; it is not asked again.
    std::list<Entry> open_;
    // The addresses refused while holding no place that the round has not called, in address
    // order, each with its last offer; and the same by last offer.
    Waiting waiting_;
    std::set<std::pair<Clock::time_point, asio::ip::address>> by_offer_;
    // The addresses called, each with its last offer: each takes a place at its next offer.
    Waiting called_;
    // The round goes on after this address, the last one called.
    std::optional<asio::ip::address> last_turn_;
};

}  // namespace tavirin
