#pragma once
// An asynchronous mutex around a value: lock() waits without blocking a thread. The guard gives
// access and unlocks when it goes. Unlike a std::mutex, its guard may be held across co_await.

#include <asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "async/wait_list.hpp"

namespace tavirin::async {

template <class T = std::monostate>
class Mutex {
public:
    class Guard;

    Mutex() = default;
    explicit Mutex(T value) : value_(std::move(value)) {}
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    // Cancel-safe: a cancelled lock() leaves the mutex as it was.
    asio::awaitable<Guard> lock() {
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (!locked_) {
                    locked_ = true;
                    co_return Guard(this);
                }
            }
            co_await detail::park(mutex_, waiters_, nullptr, [this] { return locked_; });
        }
    }

    std::optional<Guard> try_lock() {
        std::lock_guard lock(mutex_);
        if (locked_) return std::nullopt;
        locked_ = true;
        return Guard(this);
    }

private:
    void unlock() {
        detail::Woken next;
        std::lock_guard lock(mutex_);
        locked_ = false;
        next = waiters_.take_one();
    }

    std::mutex mutex_;
    bool locked_ = false;
    detail::WaitList waiters_;
    T value_{};
};

template <class T>
class Mutex<T>::Guard {
public:
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
        if (this != &other) {
            release();
            owner_ = std::exchange(other.owner_, nullptr);
        }
        return *this;
    }
    ~Guard() { release(); }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }
    void release() {
        if (owner_) std::exchange(owner_, nullptr)->unlock();
    }

private:
    friend class Mutex<T>;
    explicit Guard(Mutex* owner) : owner_(owner) {}
    Mutex* owner_;
};

}  // namespace tavirin::async
