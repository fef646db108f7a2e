#pragma once
// Two ByteStreams joined in memory, for tests of the protocols that run over a stream. Each
// direction holds at most `capacity` bytes: a writer waits while its peer does not read, as on
// a socket whose buffers are full.
//
// Dropping one end is a close: its peer reads the end of the stream after what was sent, and
// its peer's writes fail with broken_pipe. shutdown_send() ends one direction only.

#include <cstddef>
#include <memory>
#include <utility>

#include "core/byte_stream.hpp"

namespace tavirin {

std::pair<std::shared_ptr<ByteStream>, std::shared_ptr<ByteStream>> memory_stream_pair(
    std::size_t capacity = 64 * 1024);

}  // namespace tavirin
