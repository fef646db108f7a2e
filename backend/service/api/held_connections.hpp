#pragma once
// HeldConnections: the count of the connections handed to the gRPC server, and its bound.
//
// A connection handed over belongs to gRPC, which tells nobody when it closes one. So each is
// watched through a duplicate of its descriptor in an epoll set that reports only hang-ups:
// gRPC shuts a connection down before it closes its descriptor, and the peer's close is a
// hang-up too; a thread of its own then closes the duplicate.
//
// Past the bound one connection is shut down through its duplicate, and gRPC closes it as if the
// peer had gone. What protects a connection is a call in progress on it: the server counts each
// of its calls from the moment gRPC hands it over (unknown methods included: every call reaches
// the server's one route) until gRPC is done with it, on the connection whose address and port
// the call's peer text names. A connection whose calls have all ended counts as one without a
// call, as does one whose first call has not come yet. A connection's calls move with the bytes
// of each message read or written on them, and its pace is the bytes of about its last second
// (fewer the longer ago they came), never more than its last message per the time since that
// came: a call that has begun and sent nothing has none, and one that stalled falls behind
// within moments, however fast it moved before. Which one goes, in this order:
//  1. An address past its share (peer_share: the most connections a peer keeps open for its
//     sends) gives up one of its own first: its oldest without a call in progress, else the one
//     whose calls have the lowest pace. When several are past it, the one that holds the most.
//  2. Else a connection without a call in progress: the oldest of the address that holds the
//     most of those.
//  3. Only when every connection has a call in progress: the one whose calls have the lowest
//     pace, the oldest of equals, so that calls that wait for a request that never comes go
//     before a send whose chunks keep coming, old or new, however slowly they come and however
//     fast the waiting calls are made anew.
// A peer's channel is made for one call and dropped after it, so a connection whose calls have
// ended is soon gone anyway. A host that floods the port, with bare prefaces or with calls, only
// pushes out its own connections, a peer's new one included in neither case; a crowd, one
// connection or a few from each address, bare or done with its calls, never pushes out a peer's
// running send, and a peer's new connection only once every older one of an address that holds
// as many without a call has gone; a crowd of calls that move nothing, one from each address,
// loses its own before a call that moves, and a crowd of calls that move less loses its own
// before a call that moves more. A call's end is counted a moment after its client has
// seen the status: until then it still counts as in progress, which spares it that moment longer.
//
// The requests in progress have a bound of their own, in bytes, whatever the number of calls and
// connections: what gRPC holds of a connection's request is what its socket received since the
// last request message that gRPC handed over whole while the connection carried that one call,
// or since its last call ended (a request cancelled, timed out or cut half-way is gRPC's no
// longer); a connection that carries several calls at once holds all it received since. While
// some call is in progress the watch looks at every connection this often
// (request_check_interval). Past the budget, connections are shut down until the rest fit, one
// at a time: the slowest (its pace over about the last second; none while it carries several
// calls, whose bytes are no one call's), the one holding the most of equals, of those that hold
// at least an even share (the budget over the bound on connections: some always do then); but
// while the address that holds the most is past its share (request_shares), the slowest of its
// own. A host's requests, however many connections and calls it opens and however fast it fills
// them anew, then only ever cost its own; a request that stalled or crawls goes before one that
// moves, however large; and a call that holds little, waiting between its messages, is not cut
// for what others hold.
//
// The server advertises one call at a time per connection, and a client that has taken that
// setting queues further calls; gRPC ends a connection that opens one more. A client may still
// open several before it has taken the setting: its connection's bytes are then no one call's.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/recent_bytes.hpp"

namespace tavirin::service::api {

class HeldConnections {
public:
    // The most connections one peer keeps open at once: one for each of its open sends.
    static constexpr std::size_t peer_share = 16;
    // Between two looks at the requests' bytes they grow by at most what the links bring in
    // this time (about 12 MB at a gigabit).
    static constexpr std::chrono::milliseconds request_check_interval{100};
    // An address's share of the request budget: a quarter, room for several of the largest
    // requests at once.
    static constexpr std::size_t request_shares = 4;

    // `limit` 0: neither counted nor bounded, and no descriptor spent on watching. Under a bound
    // below twice peer_share an address's share is half the bound, so that the share still
    // leaves room for others. `request_budget`: the bytes that requests in progress may hold
    // (0: no bound; none without a limit either), their paces measured by `clock` (none: the
    // steady clock).
    explicit HeldConnections(std::size_t limit, std::size_t request_budget = 0,
                             std::function<std::chrono::steady_clock::time_point()> clock = {});
    // Stops watching; the connections stay gRPC's.
    ~HeldConnections();
    HeldConnections(const HeldConnections&) = delete;
    HeldConnections& operator=(const HeldConnections&) = delete;

    // Counts `fd` before it is handed over, making room below the bound first. False: no
    // descriptor is left to watch it; the caller closes it.
    bool admit(int fd);
    // A call has begun on the connection whose gRPC peer text is `peer` ("ipv4:A.B.C.D:PORT"):
    // until call_ended with the id returned, the connection goes after those without a call in
    // progress. 0: no connection held has that peer text.
    std::uint64_t call_begun(std::string_view peer);
    // A message of `bytes` of a call begun on connection `id` was written.
    void call_moved(std::uint64_t id, std::size_t bytes);
    // gRPC handed over a whole request message of `bytes` of a call begun on connection `id`.
    void request_read(std::uint64_t id, std::size_t bytes);
    // The bytes connection `id` has received so far, read or not, control frames included, as
    // long as they are one call's: none while it carries several calls at once, and none for 0,
    // a connection gone or one that cannot tell.
    std::optional<std::uint64_t> received(std::uint64_t id);
    // gRPC is done with a call begun on connection `id` (nothing for 0 or a connection gone); a
    // connection left without a call holds nothing of a request from then on.
    void call_ended(std::uint64_t id);
    // Connections handed over and not yet seen closed.
    std::size_t size();

private:
    using Clock = RecentBytes::Clock;
    struct Entry {
        std::uint64_t id;
        int watch_fd;
        std::string address;    // the remote address alone
        std::string peer;       // gRPC's peer text: the address and the port
        std::size_t calls = 0;  // in progress
        RecentBytes moved{};    // the bytes of its calls' messages
        // What its socket had received when it last held nothing of a request, and at the last
        // look; the bytes it received, as they were seen.
        std::uint64_t settled = 0;
        std::uint64_t seen = 0;
        RecentBytes arrived{};

        // Its calls' bytes per second lately; none for calls that moved nothing.
        double pace(Clock::time_point now) const;
        std::uint64_t held() const { return seen - settled; }
    };
    std::list<Entry>::iterator first_to_go();
    std::list<Entry>::iterator find(std::uint64_t id);
    void watch();
    void forget(std::list<Entry>::iterator entry);
    // Wakes the watch: to stop, or to look at the requests again.
    void wake();
    // Whether the requests' bytes are looked at: some call is in progress under a budget.
    bool checking() const;
    // Shuts connections down until what their requests hold fits the budget.
    void keep_requests_to_budget();

    const std::size_t limit_;
    const std::size_t share_;
    const std::size_t request_budget_;
    const std::function<Clock::time_point()> clock_;
    bool stopping_ = false;
    int epoll_fd_ = -1;
    int wake_fd_ = -1;
    std::mutex mutex_;
    std::list<Entry> entries_;  // oldest first
    std::uint64_t last_id_ = 0;
    std::thread watcher_;
};

}  // namespace tavirin::service::api
