/*
 * Polls both sources without waiting and suspends only when neither has an address ready. next()
 * goes through try_take() first, then waits on whichever sources are still open, and starts over
 * when the wait brought only a lag report or a close. Both steps share the two closed flags: once
 * set, a flag keeps its source from being read again.
 */
#include "process/candidates.hpp"

#include "async/select.hpp"

namespace tavirin::process {

namespace {

// The address of one received item; nothing for a lag report (skipped) or a close (noted).
template <class T>
std::optional<asio::ip::address> address_of(async::Received<T>& received, bool& closed) {
    if (received.ok()) return asio::ip::address(received.value());
    if (received.closed()) closed = true;
    return std::nullopt;
}

}  // namespace

std::optional<asio::ip::address> Candidates::try_take(bool from_multicast) {
    // Reads past lag reports, so nothing is returned only when the source is empty or closed; a
    // close just received sets the flag, which ends the next turn.
    for (;;) {
        if (from_multicast) {
            if (multicast_closed_) return std::nullopt;
            auto received = multicast_.try_recv();
            if (received.empty()) return std::nullopt;
            if (auto address = address_of(received, multicast_closed_)) return address;
        } else {
            if (ping_closed_) return std::nullopt;
            auto received = ping_.try_recv();
            if (received.empty()) return std::nullopt;
            if (auto address = address_of(received, ping_closed_)) return address;
        }
    }
}

asio::awaitable<std::optional<asio::ip::address>> Candidates::next() {
    // The turn flips once per request, however many rounds the loop takes: if multicast led this
    // call, ping leads the next, so a busy source cannot starve the other.
    const bool multicast_first = multicast_first_;
    multicast_first_ = !multicast_first_;
    for (;;) {
        if (auto address = try_take(multicast_first)) co_return address;
        if (auto address = try_take(!multicast_first)) co_return address;
        // Tested after both tries, since either may have just noted a close.
        if (multicast_closed_ && ping_closed_) co_return std::nullopt;
        // Nothing is ready: wait for either source. A losing receive takes nothing, so no
        // address is lost to the race.
        if (multicast_closed_) {
            auto received = co_await ping_.recv();
            if (auto address = address_of(received, ping_closed_)) co_return address;
        } else if (ping_closed_) {
            auto received = co_await multicast_.recv();
            if (auto address = address_of(received, multicast_closed_)) co_return address;
        } else {
            auto outcome = co_await async::select(multicast_.recv(), ping_.recv());
            if (outcome.index() == 0) {
                if (auto address = address_of(std::get<0>(outcome), multicast_closed_)) {
                    co_return address;
                }
            } else if (auto address = address_of(std::get<1>(outcome), ping_closed_)) {
                co_return address;
            }
        }
    }
}

}  // namespace tavirin::process
