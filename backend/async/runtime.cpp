/*
 * Runs two io_contexts on threads of its own and keeps a registry of live tasks, so that shutdown
 * can abort them and wait for them to leave. A thread-local pointer and a service inside the main
 * context lead back from a thread or an executor to the core. Shutdown first closes the registry,
 * then stops the workers, then the blocking threads, and last finishes the tasks still registered.
 */
#include "async/runtime.hpp"

#include <asio/execution/context.hpp>
#include <asio/query.hpp>
#include <cassert>
#include <exception>
#include <system_error>

#include "async/error.hpp"
#include "async/runtime_core.hpp"

namespace tavirin::async {
namespace detail {
namespace {
thread_local RuntimeCore* current_runtime = nullptr;

// Marks the runtime's io_context as the runtime's, so that an executor leads back to it.
class RuntimeLink final : public asio::execution_context::service {
public:
    using key_type = RuntimeLink;
    static inline asio::execution_context::id id;

    // The default for core lets Asio build the service from a context alone, as use_service
    // requires.
    explicit RuntimeLink(asio::execution_context& context, RuntimeCore* core = nullptr)
        : asio::execution_context::service(context), core_(core) {}
    RuntimeCore* core() const { return core_; }

private:
    void shutdown() override {}
    RuntimeCore* core_;
};
}  // namespace

RuntimeCore::RuntimeCore(RuntimeOptions options)
    : options_(options),
      context_(options.workers ? static_cast<int>(options.workers) : ASIO_CONCURRENCY_HINT_DEFAULT),
      blocking_(1) {
    asio::make_service<RuntimeLink>(context_, this);
}

RuntimeCore::~RuntimeCore() {
    shutdown();
}

void RuntimeCore::start() {
    std::size_t workers = options_.workers ? options_.workers : std::thread::hardware_concurrency();
    if (workers == 0) workers = 2;
    std::size_t blocking = options_.blocking_threads ? options_.blocking_threads : 1;
    // The work guards come before the threads: run() returns at once on a context without work,
    // and the thread would end.
    context_work_.emplace(context_.get_executor());
    blocking_work_.emplace(blocking_.get_executor());
    try {
        for (std::size_t i = 0; i < workers; ++i)
            workers_.emplace_back([this] { run_thread(context_); });
        for (std::size_t i = 0; i < blocking; ++i)
            blocking_threads_.emplace_back([this] { run_thread(blocking_); });
    } catch (...) {
        // Threads already started must be joined before the exception leaves, because destroying a
        // joinable std::thread terminates the process.
        shutdown();
        throw;
    }
}

void RuntimeCore::run_thread(asio::io_context& context) {
    current_runtime = this;
    for (;;) {
        try {
            context.run();
            return;
        } catch (...) {
            // A handler that throws must not take a worker thread with it.
        }
    }
}

bool RuntimeCore::on_own_thread() const {
    return current_runtime == this;
}

bool RuntimeCore::add_task(const std::shared_ptr<TaskCore>& task) {
    std::lock_guard lock(registry_mutex_);
    // Checked under the mutex that shutdown holds while it sets closing_ and copies the list, so a
    // task is either in that copy or refused.
    if (closing_) return false;
    tasks_.push_front(task);
    task->registry_pos_ = tasks_.begin();
    task->registered_ = true;
    return true;
}

void RuntimeCore::remove_task(TaskCore& task) {
    // Declared before the lock so that it is destroyed after the unlock; if this is the last
    // reference, the task's destructor runs without the registry mutex held.
    std::shared_ptr<TaskCore> last;
    std::lock_guard lock(registry_mutex_);
    // Makes a repeated call harmless, since registry_pos_ is invalid once erased.
    if (!task.registered_) return;
    task.registered_ = false;
    last = std::move(*task.registry_pos_);
    tasks_.erase(task.registry_pos_);
    if (tasks_.empty()) registry_empty_.notify_all();
}

void RuntimeCore::shutdown() {
    // A runtime thread calling this would end up joining itself.
    assert(!on_own_thread());
    std::vector<std::shared_ptr<TaskCore>> left;
    {
        std::lock_guard lock(registry_mutex_);
        if (shut_down_) return;
        shut_down_ = true;
        closing_ = true;
        left.assign(tasks_.begin(), tasks_.end());
    }
    // Aborting happens outside the lock, because remove_task needs the same mutex.
    for (auto& task : left) task->abort();
    left.clear();
    {
        std::unique_lock lock(registry_mutex_);
        // Returns as soon as remove_task empties the list, at once if no task is left, and
        // otherwise after the grace, 5000 ms by default.
        registry_empty_.wait_for(lock, options_.shutdown_grace, [this] { return tasks_.empty(); });
    }
    context_work_.reset();
    context_.stop();
    for (auto& t : workers_) t.join();
    workers_.clear();
    // Jobs that have not started are dropped with the context; their waiters learn
    // "background task failed".
    blocking_work_.reset();
    blocking_.stop();
    // stop() does not interrupt a job that is already running, so this join lasts until that job
    // returns; the grace does not limit it.
    for (auto& t : blocking_threads_) t.join();
    blocking_threads_.clear();
    finish_left_tasks();
}

// Tasks still registered here were cut off when the grace ran out: a start handler or a step
// that was still queued when the workers stopped. They end as cancelled now, while the context
// that owns their strands still exists; their frames go with the context.
void RuntimeCore::finish_left_tasks() {
    std::vector<std::shared_ptr<TaskCore>> left;
    {
        std::lock_guard lock(registry_mutex_);
        left.assign(tasks_.begin(), tasks_.end());
    }
    for (auto& task : left) task->finish(make_error_code(Errc::task_cancelled));
}

}  // namespace detail

Handle Handle::current() {
    return Handle(detail::current_runtime);
}
Handle Handle::of(const asio::any_io_executor& executor) {
    // Querying an empty executor would throw.
    if (!executor) return Handle();
    asio::execution_context& context = asio::query(executor, asio::execution::context);
    // use_service creates a missing service, so without this test a foreign context would gain a
    // link with a null core.
    if (!asio::has_service<detail::RuntimeLink>(context)) return Handle();
    return Handle(asio::use_service<detail::RuntimeLink>(context).core());
}
// This and the two executor getters need a non-empty handle, as core_ is used unchecked.
asio::io_context& Handle::context() const {
    return core_->context();
}
asio::any_io_executor Handle::executor() const {
    return core_->context().get_executor();
}
asio::any_io_executor Handle::blocking_executor() const {
    return core_->blocking_context().get_executor();
}

Runtime::Runtime(RuntimeOptions options) : core_(std::make_unique<detail::RuntimeCore>(options)) {
    core_->start();
}

std::unique_ptr<Runtime> Runtime::build(RuntimeOptions options) {
    try {
        // If start() throws, core_ is already built and gets destroyed; its second shutdown()
        // returns early. Only std::system_error becomes nullptr, and other exceptions reach the
        // caller.
        return std::make_unique<Runtime>(options);
    } catch (const std::system_error&) {
        return nullptr;
    }
}

Runtime::~Runtime() {
    shutdown();
}

Handle Runtime::handle() const {
    return Handle(core_.get());
}

void Runtime::shutdown() {
    core_->shutdown();
}

}  // namespace tavirin::async
