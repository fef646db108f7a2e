/*
 * Feeds bytes through one heap-allocated xxHash state; digest leaves that state unchanged, so
 * update may go on after it.
 */
#include "core/stream_hash.hpp"

#include <new>

namespace tavirin {

StreamHash::StreamHash() : state_(XXH3_createState()) {
    if (!state_) throw std::bad_alloc();
    XXH3_64bits_reset(state_.get());
}

void StreamHash::update(std::span<const std::byte> bytes) {
    XXH3_64bits_update(state_.get(), bytes.data(), bytes.size());
}

std::uint64_t StreamHash::digest() const {
    return static_cast<std::uint64_t>(XXH3_64bits_digest(state_.get()));
}

}  // namespace tavirin
