#pragma once
// The fixed sizes of a file transfer.

#include <cstddef>
#include <cstdint>

namespace tavirin::transfer {

// One chunk of file bytes between the disk and the transport; each task allocates one buffer of
// this size once, so memory stays flat whatever the file's size.
inline constexpr std::size_t chunk_size = 1024 * 1024;

// The bytes a receiver waits for before its read of the transport wakes (a quarter of a
// chunk): on loopback or a fast link the data otherwise comes in bursts of a few segments, and
// each burst costs a wake-up that reads little.
inline constexpr std::size_t receive_low_water = 256 * 1024;

// One read of the file while it is hashed: each read is a job on the blocking pool, so small
// blocks would spend more on the round trips than on the hash.
inline constexpr std::size_t hash_block_size = 1024 * 1024;

// Task messages waiting for their task; beyond this the forwarder waits and the device's
// incoming broadcast (128) takes the rest.
inline constexpr std::size_t task_channel_capacity = 100;

}  // namespace tavirin::transfer
