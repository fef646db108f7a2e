/*
 * Admits jobs while the running count is below the limit and parks further spawn() calls. Each
 * admitted job carries a Leave in its frame, whose destructor drops the job's handle, frees the
 * place and wakes one spawner, plus the joiners once the count is zero. Leave shares the state, so
 * a job can end after the group is gone.
 */
#include "async/task_group.hpp"

#include <utility>

namespace tavirin::async {

// A parameter of the job's frame, so the place is given back even when the job never ran.
class TaskGroup::Leave {
public:
    Leave(std::shared_ptr<State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
    // The moved-from Leave has a null state_, so the place is given back once.
    Leave(Leave&& other) noexcept : state_(std::move(other.state_)), id_(other.id_) {}
    ~Leave() {
        if (!state_) return;
        // Declared before the lock, so waiters resume and the handle is released after unlocking.
        detail::Woken place, idle;
        AbortHandle gone;
        std::lock_guard lock(state_->mutex);
        if (auto it = state_->tasks.find(id_); it != state_->tasks.end()) {
            gone = std::move(it->second);
            state_->tasks.erase(it);
        }
        --state_->running;
        place = state_->place_waiters.take_one();
        if (state_->running == 0) idle = state_->idle_waiters.take_all();
    }

private:
    std::shared_ptr<State> state_;
    std::uint64_t id_;
};

TaskGroup::TaskGroup(Handle runtime, std::size_t limit)
    : runtime_(runtime), state_(std::make_shared<State>()) {
    // With a limit of 0, running < limit would never hold and spawn() would wait forever.
    state_->limit = limit ? limit : 1;
}

TaskGroup::~TaskGroup() {
    abort_all();
}

asio::awaitable<void> TaskGroup::run(Leave leave, asio::awaitable<void> job) {
    (void)leave;
    co_await std::move(job);
}

asio::awaitable<void> TaskGroup::spawn(asio::awaitable<void> job) {
    auto state = state_;
    std::uint64_t id;
    std::uint64_t aborts;
    for (;;) {
        {
            std::lock_guard lock(state->mutex);
            if (state->running < state->limit) {
                ++state->running;
                id = state->next_id++;
                aborts = state->aborts;
                // An empty entry holds the id until the task exists; if the job ends first, Leave
                // erases it and the lookup below stores nothing.
                state->tasks.emplace(id, AbortHandle());
                break;
            }
        }
        co_await detail::park(state->mutex, state->place_waiters, state,
                              [&] { return state->running >= state->limit; });
    }
    auto task = async::spawn(runtime_, run(Leave(state, id), std::move(job)));
    {
        std::lock_guard lock(state->mutex);
        // The job may already have ended and left.
        if (auto it = state->tasks.find(id); it != state->tasks.end())
            it->second = task.abort_handle();
        // If aborts was 0 at admission and abort_all() made it 1 while the entry was still empty,
        // the mismatch leads to the abort below.
        if (state->aborts == aborts) co_return;
    }
    task.abort();  // abort_all() came while it was being started
}

asio::awaitable<void> TaskGroup::join() {
    auto state = state_;
    for (;;) {
        {
            std::lock_guard lock(state->mutex);
            // Counts admitted jobs only; a spawn() still waiting for a place does not hold this
            // back.
            if (state->running == 0) co_return;
        }
        co_await detail::park(state->mutex, state->idle_waiters, state,
                              [&] { return state->running != 0; });
    }
}

void TaskGroup::abort_all() {
    std::vector<AbortHandle> handles;
    {
        std::lock_guard lock(state_->mutex);
        ++state_->aborts;
        for (auto& [id, handle] : state_->tasks) handles.push_back(handle);
    }
    // Works on copies, so the group's mutex is not held while each task's own is taken.
    for (auto& h : handles) h.abort();
}

std::size_t TaskGroup::running() const {
    std::lock_guard lock(state_->mutex);
    return state_->running;
}

}  // namespace tavirin::async
