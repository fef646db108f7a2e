#pragma once
// The fixed sizes of a file transfer.

#include <cstddef>
#include <cstdint>

namespace tavirin::transfer {

// One chunk of file bytes between the disk and the transport; each task allocates one buffer of
// this size once, so memory stays flat whatever the file's size.
inline constexpr std::size_t chunk_size = 1024 * 1024;

// One read of the file while it is hashed.
inline constexpr std::size_t hash_block_size = 64 * 1024;

// Task messages waiting for their task; beyond this the forwarder waits and the device's
// incoming broadcast (128) takes the rest.
inline constexpr std::size_t task_channel_capacity = 100;

}  // namespace tavirin::transfer
