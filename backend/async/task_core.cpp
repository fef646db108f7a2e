/*
 * Carries a task from registration through start and abort to its end. enroll() obtains the strand
 * and registers the task; begin() and abort() settle under mutex_ whether the body may start.
 * finish() records one outcome, wakes coroutine joiners and blocked threads, and leaves the
 * registry.
 */
#include "async/task_core.hpp"

#include <asio/post.hpp>

#include "async/error.hpp"
#include "async/runtime_core.hpp"

namespace tavirin::async::detail {

TaskCore::TaskCore(RuntimeCore* runtime) : runtime_(runtime) {}

std::optional<Strand> TaskCore::enroll() {
    if (runtime_) {
        // Copied before the task is registered: from then on a shutdown may finish it, which
        // releases strand_.
        Strand strand = asio::make_strand(runtime_->context());
        strand_.emplace(strand);
        if (runtime_->add_task(shared_from_this())) return strand;
    }
    finish(make_error_code(Errc::task_cancelled));
    return std::nullopt;
}

bool TaskCore::begin() {
    std::lock_guard lock(mutex_);
    if (abort_requested_) return false;
    started_ = true;
    return true;
}

void TaskCore::abort() {
    std::lock_guard lock(mutex_);
    // Past this check finished_ is false, so finish() has not yet taken strand_ and a started task
    // can be posted to.
    if (finished_ || abort_requested_) return;
    abort_requested_ = true;
    // The signal belongs to the task's strand; before the start, begin() sees the flag instead.
    if (started_) asio::post(*strand_, [self = shared_from_this()] { self->emit_abort(); });
}

void TaskCore::emit_abort() {
    {
        std::lock_guard lock(mutex_);
        // The task may have ended between the post and this run.
        if (finished_) return;
    }
    signal_.emit(asio::cancellation_type::terminal);
}

bool TaskCore::abort_requested() const {
    std::lock_guard lock(const_cast<std::mutex&>(mutex_));
    return abort_requested_;
}

bool TaskCore::finished() const {
    std::lock_guard lock(const_cast<std::mutex&>(mutex_));
    return finished_;
}

void TaskCore::wait_blocking() {
    std::unique_lock lock(mutex_);
    finished_cv_.wait(lock, [this] { return finished_; });
}

void TaskCore::finish(std::error_code error) {
    auto self = shared_from_this();
    // Locals go in reverse order on return: the strand first, then the joiners are completed,
    // after remove_task() and with mutex_ released.
    Woken joiners;
    std::optional<Strand> strand;
    {
        std::lock_guard lock(mutex_);
        // The first outcome stands; later calls change nothing.
        if (finished_) return;
        finished_ = true;
        if (error) error_ = error;
        joiners = joiners_.take_all();
        strand.swap(strand_);
    }
    finished_cv_.notify_all();
    if (runtime_) runtime_->remove_task(*this);
}

}  // namespace tavirin::async::detail
