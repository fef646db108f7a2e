/*
 * Hands out ids by atomic increment, so concurrent callers get different ones.
 */
#include "api2/message_id.hpp"

#include <atomic>

namespace tavirin::api2 {
namespace {
std::atomic<std::uint64_t> counter{0};
}

std::uint64_t next_message_id() {
    // Relaxed order suffices: the id orders no other memory.
    return counter.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace tavirin::api2
