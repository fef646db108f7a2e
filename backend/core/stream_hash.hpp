#pragma once
// StreamHash: the running XXH3 64-bit hash (seed 0, default secret) of bytes given in order.
// It owns its state, so a hash that stops half-way (a paused or ended transfer) frees it too.

#include <xxhash.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace tavirin {

class StreamHash {
public:
    StreamHash();
    void update(std::span<const std::byte> bytes);
    std::uint64_t digest() const;

private:
    struct StateFree {
        void operator()(XXH3_state_t* state) const { XXH3_freeState(state); }
    };
    std::unique_ptr<XXH3_state_t, StateFree> state_;
};

}  // namespace tavirin
