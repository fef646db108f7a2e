#include "service/api/held_connections.hpp"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <asio/ip/tcp.hpp>
#include <cerrno>
#include <cstring>
#include <map>

#include "net/log.hpp"
#include "service/api/log_targets.hpp"
#include "service/api/peer_address.hpp"
#include "service/api/socket_bytes.hpp"

namespace tavirin::service::api {
namespace {

// The epoll key of the eventfd that ends the watcher; the connections' ids start at 1.
constexpr std::uint64_t wake_key = 0;

// The remote end of the connection; unspecified when it is already gone.
asio::ip::tcp::endpoint remote_end_of(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    asio::ip::tcp::endpoint endpoint;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        length > endpoint.capacity())
        return {};
    std::memcpy(endpoint.data(), &address, length);
    endpoint.resize(length);
    return endpoint;
}

// Bytes per second of `bytes` lately, never more than its last piece per the time since it came.
double pace_of(const RecentBytes& bytes, RecentBytes::Clock::time_point now) {
    return std::min(bytes.at(now) / RecentBytes::span.count(), bytes.since_last(now));
}

}  // namespace

HeldConnections::HeldConnections(std::size_t limit, std::size_t request_budget,
                                 std::function<Clock::time_point()> clock)
    : limit_(limit),
      share_(std::min(peer_share, limit / 2)),
      request_budget_(request_budget),
      clock_(clock ? std::move(clock) : [] { return Clock::now(); }) {
    if (limit_ == 0) return;
    epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event wake{};
    wake.events = EPOLLIN;
    wake.data.u64 = wake_key;
    if (epoll_fd_ < 0 || wake_fd_ < 0 ||
        ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &wake) != 0) {
        net::logger(api_log_target)
            ->warn("the connections of the peer service cannot be watched, they go unbounded");
        return;
    }
    watcher_ = std::thread([this] { watch(); });
}

HeldConnections::~HeldConnections() {
    if (watcher_.joinable()) {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake();
        watcher_.join();
    }
    // The epoll set goes first: a duplicate closed while gRPC still holds the connection would
    // otherwise stay in it.
    if (epoll_fd_ >= 0) ::close(epoll_fd_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
    for (const auto& entry : entries_) ::close(entry.watch_fd);
}

bool HeldConnections::admit(int fd) {
    if (!watcher_.joinable()) return true;
    std::lock_guard lock(mutex_);
    if (entries_.size() >= limit_) {
        const auto gone = first_to_go();
        net::logger(api_log_target)
            ->trace("[peer server] {} connections held, one {} closed to make room: {}",
                    entries_.size(),
                    gone->calls > 0 ? "with a call in progress" : "without a call in progress",
                    gone->peer);
        ::shutdown(gone->watch_fd, SHUT_RDWR);
        forget(gone);
    }
    const int watch_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (watch_fd < 0) return false;
    const auto remote = remote_end_of(fd);
    // gRPC's peer text of the connection: the one it gives each call on it.
    Entry entry{++last_id_, watch_fd, remote.address().to_string(),
                grpc_target(remote.address(), remote.port())};
    // What the listener read to tell the protocol is handed to gRPC with the connection: a
    // preface and settings, no request.
    entry.settled = entry.seen = bytes_received(fd).value_or(0);
    epoll_event event{};
    // Only the hang-ups: the connection's data is gRPC's business and must not wake us.
    event.events = EPOLLRDHUP;
    event.data.u64 = entry.id;
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, watch_fd, &event) != 0) {
        ::close(watch_fd);
        return false;
    }
    entries_.push_back(std::move(entry));
    return true;
}

std::uint64_t HeldConnections::call_begun(std::string_view peer) {
    std::lock_guard lock(mutex_);
    // Newest first: a call comes on a young connection far more often than on an old one, and a
    // port used again names the newer connection.
    for (auto entry = entries_.rbegin(); entry != entries_.rend(); ++entry) {
        if (entry->peer == peer) {
            const bool was_checking = checking();
            ++entry->calls;
            // The watch sleeps while no call is in progress: it looks at the requests again.
            if (!was_checking && checking()) wake();
            return entry->id;
        }
    }
    return 0;
}

std::list<HeldConnections::Entry>::iterator HeldConnections::find(std::uint64_t id) {
    // Newest first, as the calls that ask are mostly on young connections.
    for (auto entry = entries_.rbegin(); entry != entries_.rend(); ++entry) {
        if (entry->id == id) return std::prev(entry.base());
    }
    return entries_.end();
}

double HeldConnections::Entry::pace(Clock::time_point now) const {
    return pace_of(moved, now);
}

void HeldConnections::call_moved(std::uint64_t id, std::size_t bytes) {
    if (id == 0 || bytes == 0) return;
    std::lock_guard lock(mutex_);
    if (const auto entry = find(id); entry != entries_.end())
        entry->moved.came(Clock::now(), bytes);
}

void HeldConnections::request_read(std::uint64_t id, std::size_t bytes) {
    if (id == 0) return;
    std::lock_guard lock(mutex_);
    const auto entry = find(id);
    if (entry == entries_.end()) return;
    if (bytes > 0) entry->moved.came(Clock::now(), bytes);
    // With several calls at once, what came may be another's request still in progress.
    if (entry->calls != 1) return;
    if (const auto got = bytes_received(entry->watch_fd)) {
        entry->seen = std::max(entry->seen, *got);
        entry->settled = entry->seen;
    }
}

std::optional<std::uint64_t> HeldConnections::received(std::uint64_t id) {
    if (id == 0) return std::nullopt;
    std::lock_guard lock(mutex_);
    const auto entry = find(id);
    if (entry == entries_.end() || entry->calls > 1) return std::nullopt;
    return bytes_received(entry->watch_fd);
}

void HeldConnections::call_ended(std::uint64_t id) {
    if (id == 0) return;
    std::lock_guard lock(mutex_);
    const auto entry = find(id);
    if (entry == entries_.end() || entry->calls == 0) return;
    if (--entry->calls > 0) return;
    // With its last call gRPC dropped whatever it held of a request that never came whole (the
    // call cancelled, timed out or cut): the connection holds nothing of a request from here on.
    if (const auto got = bytes_received(entry->watch_fd)) {
        entry->seen = std::max(entry->seen, *got);
        entry->settled = entry->seen;
    }
}

std::size_t HeldConnections::size() {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

std::list<HeldConnections::Entry>::iterator HeldConnections::first_to_go() {
    // The rule of the header. One pass counts what each address holds, in all and without a
    // call in progress; the choice then walks the list, oldest first, once or twice.
    struct Held {
        std::size_t all = 0;
        std::size_t bare = 0;
    };
    std::map<std::string_view, Held> held;
    std::size_t most = 0;
    std::size_t most_bare = 0;
    for (const auto& entry : entries_) {
        Held& of = held[entry.address];
        most = std::max(most, ++of.all);
        if (entry.calls == 0) most_bare = std::max(most_bare, ++of.bare);
    }
    // Of the entries that `of` accepts (each with a call in progress by then): the one whose
    // calls have the lowest pace, the oldest of equals.
    const auto now = Clock::now();
    const auto stillest = [&](auto of) {
        auto still = entries_.end();
        double still_pace = 0;
        for (auto entry = entries_.begin(); entry != entries_.end(); ++entry) {
            if (!of(*entry)) continue;
            const double pace = entry->pace(now);
            if (still == entries_.end() || pace < still_pace) {
                still = entry;
                still_pace = pace;
            }
        }
        return still;
    };
    if (most > share_) {
        const auto largest =
            std::find_if(entries_.begin(), entries_.end(),
                         [&](const Entry& entry) { return held[entry.address].all == most; });
        const auto bare = std::find_if(largest, entries_.end(), [&](const Entry& entry) {
            return entry.calls == 0 && entry.address == largest->address;
        });
        if (bare != entries_.end()) return bare;
        return stillest([&](const Entry& entry) { return entry.address == largest->address; });
    }
    if (most_bare == 0) return stillest([](const Entry&) { return true; });
    return std::find_if(entries_.begin(), entries_.end(), [&](const Entry& entry) {
        return entry.calls == 0 && held[entry.address].bare == most_bare;
    });
}

void HeldConnections::wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wake_fd_, &one, sizeof one);
}

void HeldConnections::forget(std::list<Entry>::iterator entry) {
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, entry->watch_fd, nullptr);
    ::close(entry->watch_fd);
    entries_.erase(entry);
}

bool HeldConnections::checking() const {
    return request_budget_ > 0 && std::any_of(entries_.begin(), entries_.end(),
                                              [](const Entry& entry) { return entry.calls > 0; });
}

void HeldConnections::keep_requests_to_budget() {
    const auto now = clock_();
    std::uint64_t held = 0;
    // Keys of their own: a connection that goes takes its address text with it.
    std::map<std::string, std::uint64_t> of_address;
    for (auto& entry : entries_) {
        const auto got = bytes_received(entry.watch_fd);
        if (got && *got > entry.seen) {
            entry.arrived.came(now, *got - entry.seen);
            entry.seen = *got;
        }
        held += entry.held();
        of_address[entry.address] += entry.held();
    }
    // Bytes that are no one call's (several at once on the connection) move no request.
    const auto arriving = [now](const Entry& entry) {
        return entry.calls > 1 ? 0.0 : pace_of(entry.arrived, now);
    };
    // Past the budget some connection always holds at least this: one that holds less frees
    // little, however slow it is (a call between its messages has no bytes to send).
    const std::uint64_t even_share = std::max<std::uint64_t>(request_budget_ / limit_, 1);
    const std::uint64_t address_share = request_budget_ / request_shares;
    while (held > request_budget_) {
        const auto most =
            std::max_element(of_address.begin(), of_address.end(),
                             [](const auto& a, const auto& b) { return a.second < b.second; });
        const bool past_share = most->second > address_share;
        // The slowest of the connections `of` accepts that hold at least `least`.
        const auto slowest_of = [&](auto of, std::uint64_t least) {
            auto slowest = entries_.end();
            double slowest_pace = 0;
            for (auto entry = entries_.begin(); entry != entries_.end(); ++entry) {
                if (entry->held() == 0 || entry->held() < least || !of(*entry)) continue;
                const double pace = arriving(*entry);
                if (slowest == entries_.end() || pace < slowest_pace ||
                    (pace == slowest_pace && entry->held() > slowest->held())) {
                    slowest = entry;
                    slowest_pace = pace;
                }
            }
            return slowest;
        };
        auto gone = entries_.end();
        if (past_share) {
            const auto own = [&](const Entry& entry) { return entry.address == most->first; };
            gone = slowest_of(own, even_share);
            if (gone == entries_.end()) gone = slowest_of(own, 1);
        } else {
            gone = slowest_of([](const Entry&) { return true; }, even_share);
        }
        net::logger(api_log_target)
            ->trace(
                "[peer server] requests in progress hold {} bytes, past the budget of {}: one "
                "closed, holding {}: {}",
                held, request_budget_, gone->held(), gone->peer);
        held -= gone->held();
        of_address[gone->address] -= gone->held();
        ::shutdown(gone->watch_fd, SHUT_RDWR);
        forget(gone);
    }
}

void HeldConnections::watch() {
    std::array<epoll_event, 64> events{};
    for (;;) {
        int timeout = -1;
        {
            std::lock_guard lock(mutex_);
            if (checking()) timeout = static_cast<int>(request_check_interval.count());
        }
        const int ready = ::epoll_wait(epoll_fd_, events.data(), events.size(), timeout);
        if (ready < 0 && errno != EINTR) return;
        std::lock_guard lock(mutex_);
        for (int i = 0; i < ready; ++i) {
            const std::uint64_t id = events[static_cast<std::size_t>(i)].data.u64;
            if (id == wake_key) {
                if (stopping_) return;
                std::uint64_t count = 0;
                [[maybe_unused]] const auto taken = ::read(wake_fd_, &count, sizeof count);
                continue;
            }
            const auto gone = std::find_if(entries_.begin(), entries_.end(),
                                           [&](const Entry& entry) { return entry.id == id; });
            if (gone != entries_.end()) forget(gone);
        }
        if (checking()) keep_requests_to_budget();
    }
}

}  // namespace tavirin::service::api
