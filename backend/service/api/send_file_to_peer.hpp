#pragma once
// send_file_to_peer: sends one file to a peer of the peer service inside one SendFile call,
// keeping the outgoing transfer record of Storage up to date. It ends when the transfer has
// ended: committed by the receiver, refused by its store, or failed. At most
// PeerSends::per_peer run at once for one peer (Storage::peer_sends); the others wait their turn
// before they connect.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>

#include "core/records.hpp"
#include "core/result.hpp"
#include "core/storage.hpp"
#include "core/uri.hpp"
#include "service/api/client_channel.hpp"
#include "service/api/peer_address.hpp"

namespace tavirin::service::api {

// Every caller sends chunks of this many bytes.
inline constexpr std::uint64_t send_chunk_size = 4096;
// Progress reaches Storage at most this often.
inline constexpr std::chrono::seconds send_report_interval{1};
// How often a resumed send that hashes the bytes the receiver has sends it an empty chunk: a
// third of the 30 s a receiver waits for the next chunk before it gives up on the call.
inline constexpr std::chrono::seconds hash_keep_alive{10};
// A send the receiver refused for want of a place ("too many open receives", also for a receive
// it gave up for another address's offer) goes again by itself, first after this long, then
// each time twice as long, up to the longest wait: as the api2 resumers try such refusals.
inline constexpr std::chrono::seconds refused_retry_first{1};
inline constexpr std::chrono::seconds refused_retry_longest{4};

// A send refused for want of a place goes again by itself (refused_retry_first) while its record
// waits for it: action Resume, with that refusal as its error, held Indeterminate by the call
// until the next attempt (Paused again once the call has ended); the call ends with the first
// other outcome. `peer` is the record the caller chose from the peer list: the transfer is
// recorded under its id, and it must still be listed with that address. The caller has made the
// outgoing record of the peer and the file's name, or resumes it, and merged a Resume into it: a
// send whose record the user removed or paused before its turn came sends nothing. `connect_limit`:
// how long the peer may take to accept the connection; `keep_alive`: see hash_keep_alive.
asio::awaitable<Result<void>> send_file_to_peer(
    std::shared_ptr<Storage> storage, std::uint64_t chunk_size, Uri uri, Peer peer,
    std::uint16_t port = peer_port, std::chrono::milliseconds connect_limit = connect_timeout,
    std::chrono::milliseconds keep_alive = hash_keep_alive);

}  // namespace tavirin::service::api
