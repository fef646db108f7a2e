#pragma once
// The parking place of every primitive of this folder: a coroutine that must wait links a node
// into the primitive's list under the primitive's own lock, and is resumed by a wake-up or by
// cancellation, whichever unlinks the node first.
//
// Cancel-safety rests on one rule: a woken waiter re-checks the primitive's state and consumes
// only after it has seen that it was not cancelled meanwhile (park() throws instead). So a wait
// that loses a select, or belongs to an aborted task, never takes a value, a version or an item.

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_state.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

namespace tavirin::async::detail {

class WaitNode {
public:
    virtual ~WaitNode() = default;
    // Resumes the waiter with `ec`; called once, never under a primitive's lock.
    virtual void complete(std::error_code ec) = 0;

private:
    friend class WaitList;
    friend class Woken;
    WaitNode* prev_ = nullptr;
    WaitNode* next_ = nullptr;
    std::shared_ptr<WaitNode> self_;   // the list's reference while the node is linked
    std::shared_ptr<WaitNode> batch_;  // a Woken batch's reference once it is unlinked
    bool woken_alone_ = false;         // woken by wake_one(): its turn must be passed on if unused

public:
    bool woken_alone() const { return woken_alone_; }
};

// Nodes unlinked under a lock, resumed after the lock is released.
class Woken {
public:
    Woken() = default;
    Woken(const Woken&) = delete;
    Woken& operator=(const Woken&) = delete;
    Woken(Woken&& other) noexcept : head_(std::exchange(other.head_, nullptr)) {}
    Woken& operator=(Woken&& other) noexcept {
        run();
        head_ = std::exchange(other.head_, nullptr);
        return *this;
    }
    ~Woken() { run(); }

    void run() {
        while (head_) {
            WaitNode* node = head_;
            head_ = node->next_;
            node->next_ = nullptr;
            std::shared_ptr<WaitNode> keep = std::move(node->batch_);
            keep->complete({});
        }
    }

private:
    friend class WaitList;
    WaitNode* head_ = nullptr;
};

// An intrusive FIFO of waiters; every member is called under the owner's lock.
class WaitList {
public:
    WaitList() = default;
    WaitList(const WaitList&) = delete;
    WaitList& operator=(const WaitList&) = delete;
    ~WaitList() { Woken rest = take_all(); }

    bool empty() const { return head_ == nullptr; }

    void push(std::shared_ptr<WaitNode> node) {
        WaitNode* n = node.get();
        n->self_ = std::move(node);
        n->prev_ = tail_;
        n->next_ = nullptr;
        (tail_ ? tail_->next_ : head_) = n;
        tail_ = n;
    }

    // The list's reference on `node`, or null when it was no longer linked.
    std::shared_ptr<WaitNode> unlink(WaitNode* node) {
        if (!node->self_) return nullptr;
        (node->prev_ ? node->prev_->next_ : head_) = node->next_;
        (node->next_ ? node->next_->prev_ : tail_) = node->prev_;
        node->prev_ = node->next_ = nullptr;
        return std::move(node->self_);
    }

    // Unlinked here, under the lock; a cancellation that comes later finds them gone.
    Woken take_all() {
        Woken woken;
        woken.head_ = head_;
        for (WaitNode* n = head_; n; n = n->next_) {
            n->prev_ = nullptr;
            n->batch_ = std::move(n->self_);
        }
        head_ = tail_ = nullptr;
        return woken;
    }

    Woken take_one() {
        Woken woken;
        if (WaitNode* n = head_) {
            n->batch_ = unlink(n);
            n->woken_alone_ = true;
            woken.head_ = n;
        }
        return woken;
    }

private:
    WaitNode* head_ = nullptr;
    WaitNode* tail_ = nullptr;
};

template <class Handler>
class HandlerNode final : public WaitNode {
public:
    explicit HandlerNode(Handler h) : handler_(std::move(h)) {}

    void complete(std::error_code ec) override {
        auto ex = asio::get_associated_executor(handler_);
        asio::post(ex, [h = std::move(handler_), ec]() mutable { std::move(h)(ec); });
    }

private:
    Handler handler_;
};

struct CancelParked {
    std::shared_ptr<WaitNode> node;
    std::mutex* mutex;
    WaitList* list;
    std::shared_ptr<const void> keep;  // keeps the primitive alive while the slot may fire

    void operator()(asio::cancellation_type type) {
        if (type == asio::cancellation_type::none) return;
        std::shared_ptr<WaitNode> mine;
        {
            std::lock_guard lock(*mutex);
            mine = list->unlink(node.get());
        }
        if (mine) mine->complete(asio::error::operation_aborted);
    }
};

// Waits on `list` until woken. `still_waiting()` runs under `mutex` when the node is linked;
// false there means the state changed between the caller's check and the wait, and the wait
// ends at once. Throws asio's operation_aborted when cancelled, also when a wake-up came but
// the wait was cancelled before it resumed (a wake_one() turn is then passed on).
template <class StillWaiting>
asio::awaitable<void> park(std::mutex& mutex, WaitList& list, std::shared_ptr<const void> keep,
                           StillWaiting still_waiting) {
    std::shared_ptr<WaitNode> parked;
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(
        [&](auto handler) {
            auto slot = asio::get_associated_cancellation_slot(handler);
            auto node = std::make_shared<HandlerNode<decltype(handler)>>(std::move(handler));
            parked = node;
            {
                std::lock_guard lock(mutex);
                if (still_waiting()) {
                    list.push(node);
                    if (slot.is_connected())
                        slot.template emplace<CancelParked>(
                            CancelParked{node, &mutex, &list, keep});
                    return;
                }
            }
            node->complete({});
        },
        asio::use_awaitable);
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
        if (parked->woken_alone()) {
            Woken next;
            {
                std::lock_guard lock(mutex);
                next = list.take_one();
            }
        }
        throw std::system_error(asio::error::operation_aborted);
    }
}

}  // namespace tavirin::async::detail
