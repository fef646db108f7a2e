#pragma once
// One accepted connection of the peer port on its way to the server that speaks its protocol,
// with the bytes the listener already read from it to tell the protocols apart.

#include <asio/ip/tcp.hpp>
#include <string>

#include "async/queue.hpp"

namespace tavirin::process {

struct PeerConnection {
    asio::ip::tcp::socket socket;
    std::string already_read;
    asio::ip::tcp::endpoint remote;
    int listener_fd = -1;
};

// Each queue of a round holds at most this many connections; the listener's routing step
// waits while its queue is full.
inline constexpr std::size_t connection_queue_capacity = 100;

using ConnectionSender = async::QueueSender<PeerConnection>;
using ConnectionReceiver = async::QueueReceiver<PeerConnection>;

}  // namespace tavirin::process
