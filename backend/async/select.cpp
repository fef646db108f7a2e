/*
 * Supplies the random start index by which select() rotates its branches, and the timer wait that
 * with_timeout() races.
 */
#include "async/select.hpp"

namespace tavirin::async {
namespace detail {

std::size_t random_index(std::size_t n) {
    thread_local std::minstd_rand engine{std::random_device{}()};
    // For n of 0, n - 1 would wrap around.
    return n <= 1 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(engine);
}

}  // namespace detail

asio::awaitable<void> sleep(std::chrono::steady_clock::duration duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace tavirin::async
