#pragma once
// The peer side in rounds: each round listens on the selected interface's address, serves the
// peer service, proves known peers, sweeps the network and announces itself; it ends when the
// selected interface changes, when the back end is paused, or when the peer server ends by
// itself, and the next round starts on the current interface. Before the next round binds, the
// previous round's listener and discovery tasks have ended, so two listeners never overlap.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>

#include "async/signal.hpp"
#include "core/open_receives.hpp"
#include "core/storage.hpp"
#include "net/start_retry.hpp"
#include "process/intake.hpp"

namespace tavirin::process {

inline constexpr std::chrono::seconds server_restart_delay{1};
inline constexpr std::chrono::seconds server_finish_limit{1};

// How a round's listener meets an address it cannot bind (taken by another program, or gone):
// it tries again every `interval` for as long as the round lasts, at the pace of the round's
// multicast receiver and announcer.
using ListenRetry = net::StartRetry;

// Binds (address, port) and accepts until aborted, retrying the bind while it fails. A failed
// bind is logged "failed to listen on A:P, {error}" the first time, then at most once a minute
// with the count of failures held back. Accepted connections are watched among `peers`.
asio::awaitable<void> listen_on_peer_port(ConnectionSender api1, ConnectionSender api2,
                                          std::shared_ptr<PeerSockets> peers,
                                          asio::ip::address_v4 address, std::uint16_t port,
                                          ListenRetry retry = {});

// Returns when the back end stops, after the goodbye steps. At the stop the peer server drains
// only once `may_drain` has fired. The peer server's receives hold places of `open`.
asio::awaitable<void> run_peer_rounds(std::shared_ptr<Storage> storage,
                                      Storage::Subscriber<NetworkInterface>& selected,
                                      std::uint16_t port, async::Signal may_drain,
                                      std::shared_ptr<OpenReceives> open = nullptr);

// Bye to every peer of the peer service (2 s for the whole batch), then every device's api2
// control connection taken out of Storage and marked closed.
asio::awaitable<void> say_goodbye(Storage& storage);

}  // namespace tavirin::process
