#pragma once
// SilentPeerWatch: ends a TCP connection whose peer has acknowledged nothing for a while
// although bytes wait for it. The keep-alive probes only an idle connection, and with bytes in
// flight the kernel retries for about a quarter of an hour before it gives up. The kernel's
// user timeout (TCP_USER_TIMEOUT) is no cure: it also ends the connection of a live peer that
// merely keeps its receive window shut for that long, however promptly it answers each
// window probe. This watch counts only what goes unanswered.
//
// It runs only while bytes wait: a write after an idle spell starts it, and a look that finds
// nothing waiting stops it, so an idle connection costs no wake-up. Each look reads the
// kernel's tcp_info: the peer is silent while sent data or a window probe is unanswered and
// its last acknowledgement is older than the limit. A silence seen on two looks a moment apart
// (a probe just sent has had time for its answer) ends the connection: both directions are
// shut, so a waiting read or write returns at once, and the close that follows resets the
// connection instead of retrying on.
//
// A peer is silent only while nothing of it arrives on any of its connections: its answers on
// one connection may wait behind a deep queue of its bytes on another (a shaped link, where the
// queue holds many seconds of a transfer), and those bytes show that it lives. Each watch lists
// its socket under the peer's address in the back end's PeerSockets for as long as it watches,
// and a silence on one is looked up against the kernel's last receipt of data on all of them.

#include <asio/any_io_executor.hpp>
#include <asio/ip/address.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

namespace tavirin {

// The watched sockets of one back end by their peer's address. The back end owns it, and each
// watch holds it too: it lives until the last watched stream has closed, however the process
// ends, so no stream that closes late (in a stop run from an exit handler) finds it gone.
class PeerSockets {
public:
    PeerSockets() = default;
    PeerSockets(const PeerSockets&) = delete;
    PeerSockets& operator=(const PeerSockets&) = delete;

    // How long ago the kernel last received data from `peer` on any of its watched sockets;
    // none when none is watched or the kernel cannot tell.
    std::optional<std::chrono::milliseconds> heard_from(const asio::ip::address& peer);

private:
    friend class SilentPeerWatch;
    // A socket leaves before it closes (SilentPeerWatch::stop), so under the mutex every listed
    // descriptor is still the socket it was.
    void add(const asio::ip::address& peer, int fd);
    void remove(const asio::ip::address& peer, int fd);

    std::mutex mutex_;
    std::multimap<asio::ip::address, int> by_peer_;
};

class SilentPeerWatch : public std::enable_shared_from_this<SilentPeerWatch> {
public:
    // Watches the connected socket `fd` of the peer at `peer`, listed in `sockets` while it
    // watches (no peer or no list: no other connection of the peer counts); its looks run on
    // `executor`.
    SilentPeerWatch(const asio::any_io_executor& executor, int fd, std::chrono::milliseconds limit,
                    std::optional<asio::ip::address> peer = std::nullopt,
                    std::shared_ptr<PeerSockets> sockets = nullptr);
    SilentPeerWatch(const SilentPeerWatch&) = delete;
    SilentPeerWatch& operator=(const SilentPeerWatch&) = delete;

    // Bytes were written: starts the looks unless they run.
    void bytes_sent();
    // Whether the watch has ended the connection.
    bool ended() const { return ended_.load(std::memory_order_acquire); }
    // Before the socket closes: from the return on, the watch never touches it again.
    void stop();

private:
    void look(const std::error_code& error);
    // Under mutex_.
    void look_after(std::chrono::milliseconds delay);
    void end_connection();

    std::mutex mutex_;
    asio::steady_timer timer_;
    const int fd_;
    const std::chrono::milliseconds limit_;
    const std::optional<asio::ip::address> peer_;
    // Held for as long as the watch lives: its socket may close after the back end has let go.
    const std::shared_ptr<PeerSockets> sockets_;
    bool looking_ = false;
    // The last look found the peer silent for the whole limit.
    bool suspect_ = false;
    bool stopped_ = false;
    std::atomic<bool> ended_{false};
};

}  // namespace tavirin
