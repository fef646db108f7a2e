#pragma once
// The runtime's internals, shared by the task machinery and spawn_blocking.

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "async/runtime.hpp"
#include "async/task_core.hpp"

namespace tavirin::async::detail {

class RuntimeCore {
public:
    explicit RuntimeCore(RuntimeOptions options);
    ~RuntimeCore();

    void start();
    void shutdown();

    asio::io_context& context() { return context_; }
    asio::io_context& blocking_context() { return blocking_; }

    // False once shutdown has begun: the task is then never run.
    bool add_task(const std::shared_ptr<TaskCore>& task);
    void remove_task(TaskCore& task);

    bool on_own_thread() const;

private:
    void run_thread(asio::io_context& context);
    void finish_left_tasks();

    RuntimeOptions options_;
    // Declared before the contexts: tasks leave the registry while the contexts are destroyed.
    std::mutex registry_mutex_;
    std::condition_variable registry_empty_;
    std::list<std::shared_ptr<TaskCore>> tasks_;
    bool closing_ = false;
    bool shut_down_ = false;

    asio::io_context context_;
    asio::io_context blocking_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> context_work_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> blocking_work_;
    std::vector<std::thread> workers_;
    std::vector<std::thread> blocking_threads_;
};

}  // namespace tavirin::async::detail
