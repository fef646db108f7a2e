#include "service/api/request_wait.hpp"

#include <algorithm>

#include "async/select.hpp"

namespace tavirin::service::api {

asio::awaitable<void> request_stalls(ArrivedBytes arrived,
                                     std::chrono::steady_clock::duration limit) {
    using Clock = std::chrono::steady_clock;
    if (!arrived) {
        co_await async::sleep(limit);
        co_return;
    }
    // The count is looked at this often: a stall is seen within a sixteenth of the limit.
    const Clock::duration step =
        std::max<Clock::duration>(limit / 16, std::chrono::milliseconds(1));
    std::optional<std::uint64_t> mark = arrived();
    Clock::time_point moved = Clock::now();
    for (;;) {
        const Clock::time_point deadline = moved + limit;
        const Clock::time_point now = Clock::now();
        if (now >= deadline) co_return;
        co_await async::sleep(std::min(step, deadline - now));
        const std::optional<std::uint64_t> seen = arrived();
        // What came while there was no count is not known to be the call's.
        if (!seen) {
            mark.reset();
            continue;
        }
        if (!mark) {
            mark = seen;
        } else if (*seen >= *mark + request_bytes_floor) {
            mark = seen;
            moved = Clock::now();
        }
    }
}

}  // namespace tavirin::service::api
