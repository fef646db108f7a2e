/*
 * Hands out ids counting from 0, distinct across threads within the process.
 */
#include "transfer/message_id.hpp"

#include <atomic>

namespace tavirin::transfer {

std::uint64_t next_message_id() {
    static std::atomic<std::uint64_t> counter{0};
    return counter.fetch_add(1);
}

}  // namespace tavirin::transfer
