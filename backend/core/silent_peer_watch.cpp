#include "core/silent_peer_watch.hpp"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <asio/ip/tcp.hpp>
#include <utility>

namespace tavirin {

namespace {

// A window probe or retransmission just sent has its answer within this, on any link that
// carries a text; a silence still there after it is real.
constexpr std::chrono::milliseconds answer_time{1000};

struct Silence {
    // Bytes wait to be sent or acknowledged.
    bool waiting = false;
    // How long the peer has left what was sent to it unanswered.
    std::chrono::milliseconds unanswered{0};
};

// A socket the kernel cannot tell about counts as one with nothing waiting.
Silence read_silence(int fd) {
    Silence silence;
    int queued = 0;
    if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued <= 0) return silence;
    silence.waiting = true;
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return silence;
    // With the peer's window shut nothing is in flight, and each answer to a window probe
    // resets the count of probes: a live peer is never silent then, however far apart the
    // kernel's probes grow.
    if (info.tcpi_unacked > 0 || info.tcpi_probes > 0) {
        silence.unanswered = std::chrono::milliseconds(info.tcpi_last_ack_recv);
    }
    return silence;
}

}  // namespace

void PeerSockets::add(const asio::ip::address& peer, int fd) {
    std::lock_guard lock(mutex_);
    by_peer_.emplace(peer, fd);
}

void PeerSockets::remove(const asio::ip::address& peer, int fd) {
    std::lock_guard lock(mutex_);
    auto [first, last] = by_peer_.equal_range(peer);
    for (auto at = first; at != last; ++at) {
        if (at->second == fd) {
            by_peer_.erase(at);
            return;
        }
    }
}

std::optional<std::chrono::milliseconds> PeerSockets::heard_from(const asio::ip::address& peer) {
    std::lock_guard lock(mutex_);
    std::optional<std::chrono::milliseconds> youngest;
    auto [first, last] = by_peer_.equal_range(peer);
    for (auto at = first; at != last; ++at) {
        // A socket given away (to the peer service) may have closed, and its number gone to
        // another connection, before its stream stopped watching.
        asio::ip::tcp::endpoint remote;
        socklen_t remote_length = static_cast<socklen_t>(remote.capacity());
        if (::getpeername(at->second, remote.data(), &remote_length) != 0) continue;
        remote.resize(remote_length);
        if (remote.address() != peer) continue;
        tcp_info info{};
        socklen_t length = sizeof info;
        if (::getsockopt(at->second, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) continue;
        const std::chrono::milliseconds age(info.tcpi_last_data_recv);
        youngest = youngest ? std::min(*youngest, age) : age;
    }
    return youngest;
}

SilentPeerWatch::SilentPeerWatch(const asio::any_io_executor& executor, int fd,
                                 std::chrono::milliseconds limit,
                                 std::optional<asio::ip::address> peer,
                                 std::shared_ptr<PeerSockets> sockets)
    : timer_(executor),
      fd_(fd),
      limit_(limit),
      peer_(std::move(peer)),
      sockets_(peer_ ? std::move(sockets) : nullptr) {
    if (sockets_) sockets_->add(*peer_, fd_);
}

void SilentPeerWatch::bytes_sent() {
    std::lock_guard lock(mutex_);
    if (stopped_ || looking_ || ended()) return;
    looking_ = true;
    suspect_ = false;
    // Bytes written now are unanswered for the whole limit only if no answer comes before the
    // first look.
    look_after(limit_);
}

void SilentPeerWatch::stop() {
    std::lock_guard lock(mutex_);
    if (!stopped_ && sockets_) sockets_->remove(*peer_, fd_);
    stopped_ = true;
    timer_.cancel();
}

void SilentPeerWatch::look(const std::error_code& error) {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    if (error) {
        looking_ = false;
        return;
    }
    Silence silence = read_silence(fd_);
    if (silence.unanswered >= limit_ && sockets_) {
        // The peer's data that keeps arriving elsewhere answers for it.
        const auto heard = sockets_->heard_from(*peer_);
        if (heard) silence.unanswered = std::min(silence.unanswered, *heard);
    }
    if (!silence.waiting) {
        looking_ = false;
        return;
    }
    if (silence.unanswered < limit_) {
        suspect_ = false;
        look_after(limit_ - silence.unanswered);
        return;
    }
    if (!suspect_) {
        suspect_ = true;
        look_after(answer_time);
        return;
    }
    looking_ = false;
    end_connection();
}

void SilentPeerWatch::look_after(std::chrono::milliseconds delay) {
    timer_.expires_after(delay);
    timer_.async_wait(
        [self = shared_from_this()](const std::error_code& error) { self->look(error); });
}

void SilentPeerWatch::end_connection() {
    // Set before the shutdown wakes the reader, so that it reports a timeout.
    ended_.store(true, std::memory_order_release);
    // The close that follows resets the connection: the bytes still queued would only be
    // retried towards a peer that is gone.
    linger reset{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::shutdown(fd_, SHUT_RDWR);
}

}  // namespace tavirin
