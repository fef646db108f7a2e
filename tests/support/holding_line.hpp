#pragma once
// Holds each call that reaches it on its own thread until the test releases it, oldest first,
// or opens the line for all.

#include <condition_variable>
#include <mutex>

namespace tavirin::test_support {

class HoldingLine {
public:
    void hold() {
        std::unique_lock lock(mutex_);
        const int ticket = entered_++;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_ || released_ > ticket; });
    }
    void release_oldest() {
        std::lock_guard lock(mutex_);
        ++released_;
        changed_.notify_all();
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    int entered() {
        std::lock_guard lock(mutex_);
        return entered_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int entered_ = 0;
    int released_ = 0;
    bool open_ = false;
};

}  // namespace tavirin::test_support
