#pragma once
// A stop request for a plain thread that sleeps in poll(2): besides the flag, a descriptor that
// turns readable once stop is asked, so the sleeper wakes at once and at no other time.

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>

#include "core/result.hpp"
#include "core/ta_error.hpp"

namespace tavirin::net {

class StopFlag {
public:
    // Fails when no descriptor is left for the wake-up.
    static Result<std::shared_ptr<StopFlag>> make() {
        const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (fd < 0) return error_from_errno(errno);
        return std::shared_ptr<StopFlag>(new StopFlag(fd));
    }

    StopFlag(const StopFlag&) = delete;
    StopFlag& operator=(const StopFlag&) = delete;
    ~StopFlag() { ::close(fd_); }

    void request() {
        stopped_ = true;
        const std::uint64_t one = 1;
        // Only a counter at its very top could refuse this, and then it is readable already.
        (void)!::write(fd_, &one, sizeof one);
    }

    bool requested() const { return stopped_; }

    // Readable once stop was asked; for poll(2) beside the descriptors the thread waits on.
    int fd() const { return fd_; }

private:
    explicit StopFlag(int fd) : fd_(fd) {}

    int fd_;
    std::atomic<bool> stopped_{false};
};

}  // namespace tavirin::net
