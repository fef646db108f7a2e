#pragma once
// Runs a coroutine to its end on a small thread pool and gives its value.

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <utility>

namespace tavirin::service::api::testing {

template <class T>
T run(asio::thread_pool& pool, asio::awaitable<T> body) {
    return asio::co_spawn(pool.get_executor(), std::move(body), asio::use_future).get();
}

}  // namespace tavirin::service::api::testing
