#pragma once
// Children: the tasks a coroutine starts for itself, tied to its life.
//
// A Children object lives in the parent's frame (or in an object the parent owns). Each child
// runs as an ordinary task of the runtime, so a shutdown aborts and finishes it like any other.
// When the Children object goes - the parent returned, or was aborted and unwound - the children
// still running are aborted. Nothing waits for them there: a child that must have ended before
// the parent goes on is joined through the Task that spawn() gives.
//
//     async::Children children;                 // on a runtime's thread
//     auto hashing = children.spawn(hash(file));
//     ...
//     auto hash = co_await hashing.join();
//
// A child's body should hold what it must give back in parameters with destructors (RAII), not
// in code after its last co_await: an aborted child unwinds, and a child aborted before its
// first step never runs its body at all.

#include <asio/awaitable.hpp>
#include <mutex>
#include <utility>
#include <vector>

#include "async/runtime.hpp"
#include "async/task.hpp"

namespace tavirin::async {

class Children {
public:
    // On the runtime of the calling thread, which must be one of a runtime's own.
    Children() : Children(Handle::current()) {}
    explicit Children(Handle runtime) : runtime_(runtime) {}
    ~Children() { abort_all(); }
    Children(const Children&) = delete;
    Children& operator=(const Children&) = delete;

    // Starts `body` as a child task. Refused like any spawn when the runtime is shutting down
    // (or when there is none): the task is then finished as cancelled and its body never runs.
    template <class T>
    Task<T> spawn(asio::awaitable<T> body) {
        Task<T> task = async::spawn(runtime_, std::move(body));
        std::lock_guard lock(mutex_);
        std::erase_if(children_, [](const AbortHandle& child) { return child.is_finished(); });
        children_.push_back(task.abort_handle());
        return task;
    }

    // Aborts every child still running; later spawns start new children as usual.
    void abort_all() {
        std::vector<AbortHandle> children;
        {
            std::lock_guard lock(mutex_);
            children.swap(children_);
        }
        for (const AbortHandle& child : children) child.abort();
    }

private:
    Handle runtime_;
    std::mutex mutex_;
    std::vector<AbortHandle> children_;
};

}  // namespace tavirin::async
