#pragma once
// One file-system call as one job on the runtime's blocking pool: the calling task waits
// without holding a worker thread, and a lost job becomes Other "background task failed".

#include <asio/awaitable.hpp>
#include <utility>

#include "async/blocking.hpp"
#include "core/result.hpp"
#include "core/ta_error.hpp"

namespace tavirin::desktop {

// `job` returns a Result<T>; it runs on the blocking pool of the calling task's runtime. A
// cancelled wait leaves the job running, so a job must own everything it touches; and its result
// is then dropped when it ends, so a job hands over whatever it made that must be closed or
// undone (a descriptor, a claim) as an owner that does so when dropped, never as a bare number.
template <class F, class R = std::invoke_result_t<F&>>
asio::awaitable<R> blocking(F job) {
    // spawn_blocking keeps a reference to the runtime handle: it must outlive the wait.
    const async::Handle runtime = async::Handle::current();
    auto done = co_await async::spawn_blocking(runtime, std::move(job));
    if (!done) co_return R(error_from_io(done.error()));
    co_return std::move(*done);
}

}  // namespace tavirin::desktop
