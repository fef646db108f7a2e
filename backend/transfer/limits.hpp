#pragma once
// The fixed sizes of a file transfer.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tavirin::transfer {

// One chunk of file bytes between the disk and the transport; each task allocates one buffer of
// this size once, so memory stays flat whatever the file's size.
inline constexpr std::size_t chunk_size = 1024 * 1024;

// The smallest block a sender reads a file in: a file smaller than a chunk is read in one block
// of its own size (at least this), so that it does not take a whole chunk's buffer, zeroed, for
// each block; a file that grew after its size was taken still goes in blocks of a useful size.
inline constexpr std::size_t min_send_block = 64 * 1024;

// The bytes a receiver waits for before its read of the transport wakes (a quarter of a
// chunk): on loopback or a fast link the data otherwise comes in bursts of a few segments, and
// each burst costs a wake-up that reads little.
inline constexpr std::size_t receive_low_water = 256 * 1024;

// Task messages waiting for their task (only its own count); a peer that sends a task more
// than this before it reads them cuts the task off.
inline constexpr std::size_t task_channel_capacity = 100;

// How long a send waits for the peer's answer to SendTaskReq (from the last byte of its frame,
// which may wait behind a long text's), or to FileSize with FilePos; a peer that has not
// answered in this time is treated as gone.
inline constexpr std::chrono::seconds request_time_limit{30};

// How long a receive waits for the sender's FileSize after accepting its SendTaskReq: as long as
// every other request waits. A record that never got its size is removed when the receive ends.
inline constexpr std::chrono::seconds file_size_wait{30};

// How long a receive waits for the sender's next byte once it has the file's size: as long as a
// chunk of the gRPC peer service is waited for.
inline constexpr std::chrono::seconds byte_wait{30};

// How long a receive goes on reading after the sender's SendOk came (it stopped early: its user
// paused or removed the file) before it ends its reading and keeps what came: the last bytes
// reach the receiver of a fast link well within it, while on a slow link the bytes queued before
// the stop would keep the receive in Progress for minutes.
inline constexpr std::chrono::seconds sender_stop_grace{2};

// How often a side of a resume that reads the bytes the receiver already has (to hash them
// before the rest moves) sends a reading note: a third of byte_wait, so that a receive waiting
// for its first byte, or a send waiting as long for the receiver's answer, hears from it within
// each wait. A receive notes at a third of its own byte wait.
inline constexpr std::chrono::seconds reading_note_every = byte_wait / 3;

// Receives open at once, of all devices together. Each holds an incoming record, a task with its
// message channel and, once bytes flow, up to three chunk buffers (3 MiB): this bounds what
// offers can hold at about 192 MiB. Four devices sending their max_open_sends each fit; past
// it the address holding the most gives up first (open_receives.hpp), so a host's made-up
// devices never keep another's files out. An offer refused a place gets RecvFail, and its
// sender keeps its record to send again.
inline constexpr std::size_t max_open_receives = 64;

// Sends one device has open at once, whatever the number of files waiting for it; the next
// starts as soon as one ends. Each open send has at most three messages waiting in the
// device's outgoing channel (128) at any moment, and the receiver's replies to them as many on
// its side, so a burst of files never overruns the control connection in either direction,
// and stays far below the receiver's max_open_receives. Sixteen parallel exchanges hide the
// round trips of small files and share the link among large ones.
inline constexpr std::size_t max_open_sends = 16;

// The limits of receives; tests make them small.
struct ReceiveLimits {
    std::chrono::steady_clock::duration file_size_wait = transfer::file_size_wait;
    std::chrono::steady_clock::duration byte_wait = transfer::byte_wait;
    std::size_t max_open = max_open_receives;
};

}  // namespace tavirin::transfer
