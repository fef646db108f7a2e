#pragma once
// multicast_receiver: listens for the announcements of other devices and puts the source
// address of every datagram that reaches UDP port 37789 onto the multicast discovery
// broadcast. The datagram's bytes are not looked at.
//
// Set-up: bind 0.0.0.0:37789 with address reuse, multicast loopback on (this device's own
// announcements come back and are published like any other), join 224.0.0.69 on the selected
// interface's address. A set-up that fails is logged (the first time, then at most once a
// minute with the count held back) and tried again on a fresh socket every `retry.interval`,
// at the pace of the round's listener, until it holds or the task is aborted. Then it
// receives until aborted; a failed receive is dropped and the next one starts after
// 100 ms, so that a socket in a lasting error state does not spin. On abort it leaves the
// group on the interface it joined, closes the socket and releases its sending end.

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/address_v4.hpp>

#include "async/broadcast.hpp"
#include "net/start_retry.hpp"

namespace tavirin::discovery {

asio::awaitable<void> multicast_receiver(asio::ip::address_v4 selected,
                                         async::Broadcast<asio::ip::address> discovered,
                                         net::StartRetry retry = {});

}  // namespace tavirin::discovery
