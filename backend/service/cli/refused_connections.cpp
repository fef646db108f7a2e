/*
 * Bounds how long and how many refused connections stay open. hold() queues a duplicate of each
 * descriptor and starts its timer; the timer or a later hold() shuts it, whichever comes first.
 */
#include "service/cli/refused_connections.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "async/select.hpp"
#include "async/task.hpp"

namespace tavirin::service::cli {

void RefusedConnections::Held::shut() {
    std::lock_guard lock(mutex_);
    // Timer, eviction and destructor may all come here; -1 marks the work as done, so a reused
    // descriptor number is never closed.
    if (fd_ < 0) return;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    fd_ = -1;
}

bool RefusedConnections::Held::is_shut() {
    std::lock_guard lock(mutex_);
    return fd_ < 0;
}

bool RefusedConnections::hold(int fd) {
    const int duplicate = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (duplicate < 0) return false;
    auto held = std::make_shared<Held>(duplicate);
    {
        std::lock_guard lock(mutex_);
        // The timer shuts entries but leaves them queued, so they are dropped here before they
        // count against the limit.
        std::erase_if(held_, [](const std::shared_ptr<Held>& h) { return h->is_shut(); });
        while (!held_.empty() && held_.size() >= limits_.max_held) {
            held_.front()->shut();
            held_.pop_front();
        }
        held_.push_back(held);
    }
    // The timer holds the connection only weakly: a server that goes takes its held ones along.
    auto shut_later = [](std::weak_ptr<Held> weak,
                         std::chrono::steady_clock::duration grace) -> asio::awaitable<void> {
        co_await async::sleep(grace);
        if (auto held = weak.lock()) held->shut();
    };
    async::spawn(runtime_, shut_later(held, limits_.grace)).detach();
    return true;
}

}  // namespace tavirin::service::cli
