#pragma once
// TaskGroup: runs jobs as tasks with at most `limit` of them at once. spawn() waits for a free
// place; join() waits until every job has ended. Dropping the group aborts the jobs still running.

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "async/runtime.hpp"
#include "async/task.hpp"
#include "async/wait_list.hpp"

namespace tavirin::async {

class TaskGroup {
public:
    TaskGroup(Handle runtime, std::size_t limit);
    ~TaskGroup();
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    // Cancel-safe: cancelled while waiting for a place, it starts nothing.
    asio::awaitable<void> spawn(asio::awaitable<void> job);
    asio::awaitable<void> join();
    void abort_all();
    std::size_t running() const;

private:
    struct State {
        std::size_t limit;
        mutable std::mutex mutex;
        std::size_t running = 0;
        std::uint64_t next_id = 0;
        std::uint64_t aborts = 0;  // abort_all() calls so far
        std::map<std::uint64_t, AbortHandle> tasks;
        detail::WaitList place_waiters;
        detail::WaitList idle_waiters;
    };
    class Leave;
    static asio::awaitable<void> run(Leave leave, asio::awaitable<void> job);

    Handle runtime_;
    std::shared_ptr<State> state_;
};

}  // namespace tavirin::async
