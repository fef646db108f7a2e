/*
 * Joins two streams in memory through two one-way pipes, each a byte queue with its own mutex,
 * closed flags and bell. A write appends to one queue and rings; the peer's read takes from the
 * front of that queue and rings back, which wakes a writer waiting for room. Closing sets a flag
 * and rings as well, so a waiter on either side looks again.
 */
#include "core/memory_stream.hpp"

#include <algorithm>
#include <asio/error.hpp>
#include <cstdint>
#include <deque>
#include <mutex>
#include <variant>

#include "async/watch.hpp"

namespace tavirin {
namespace {

// One direction. Every change rings the bell; a waiter subscribes before it looks, so a change
// between its look and its wait is not missed.
struct Pipe {
    explicit Pipe(std::size_t cap) : capacity(cap) {}

    std::mutex mutex;
    std::deque<std::uint8_t> bytes;
    std::size_t capacity;
    bool write_closed = false;  // no more bytes will come
    bool read_closed = false;   // nobody will read them
    async::Watch<std::monostate> bell{std::monostate{}};

    void ring() { bell.send_replace(std::monostate{}); }
};

class MemoryStream final : public ByteStream {
public:
    MemoryStream(std::shared_ptr<Pipe> in, std::shared_ptr<Pipe> out)
        : in_(std::move(in)), out_(std::move(out)) {}

    ~MemoryStream() override {
        close(*out_, &Pipe::write_closed);
        close(*in_, &Pipe::read_closed);
    }

    asio::awaitable<IoOutcome> read_some(asio::mutable_buffer buffer) override {
        // This copy keeps the pipe alive while the coroutine waits, even if the stream is
        // destroyed meanwhile.
        auto in = in_;
        auto bell = in->bell.subscribe();
        for (;;) {
            {
                std::lock_guard lock(in->mutex);
                if (!in->bytes.empty()) {
                    std::size_t n = std::min(buffer.size(), in->bytes.size());
                    auto* to = static_cast<std::uint8_t*>(buffer.data());
                    std::copy_n(in->bytes.begin(), n, to);
                    in->bytes.erase(in->bytes.begin(), in->bytes.begin() + n);
                    in->ring();
                    co_return IoOutcome{std::error_code(), n};
                }
                // Looked at only once the queue is empty, so bytes written before the close are
                // read before eof.
                if (in->write_closed) co_return IoOutcome{asio::error::eof, 0};
            }
            // The lock is released by now; the peer needs the mutex to make the change awaited
            // here.
            co_await bell.changed();
        }
    }

    asio::awaitable<IoOutcome> write_some(asio::const_buffer buffer) override {
        auto out = out_;
        auto bell = out->bell.subscribe();
        for (;;) {
            {
                std::lock_guard lock(out->mutex);
                // Both flags are tested before the room, so a writer woken from a full queue by a
                // close fails instead of waiting again.
                if (out->read_closed) co_return IoOutcome{asio::error::broken_pipe, 0};
                if (out->write_closed) co_return IoOutcome{asio::error::shut_down, 0};
                if (out->bytes.size() < out->capacity) {
                    // Takes what fits: with a capacity of 10 and 8 bytes queued, a buffer of 5
                    // gives 2, and the caller has to write the other 3.
                    std::size_t n = std::min(buffer.size(), out->capacity - out->bytes.size());
                    auto* from = static_cast<const std::uint8_t*>(buffer.data());
                    out->bytes.insert(out->bytes.end(), from, from + n);
                    out->ring();
                    co_return IoOutcome{std::error_code(), n};
                }
            }
            co_await bell.changed();
        }
    }

    std::error_code shutdown_send() override {
        close(*out_, &Pipe::write_closed);
        return {};
    }

private:
    static void close(Pipe& pipe, bool Pipe::*flag) {
        {
            std::lock_guard lock(pipe.mutex);
            pipe.*flag = true;
        }
        // Rings after the flag is set, so a woken waiter finds it.
        pipe.ring();
    }

    std::shared_ptr<Pipe> in_;
    std::shared_ptr<Pipe> out_;
};

}  // namespace

std::pair<std::shared_ptr<ByteStream>, std::shared_ptr<ByteStream>> memory_stream_pair(
    std::size_t capacity) {
    auto a_to_b = std::make_shared<Pipe>(capacity);
    auto b_to_a = std::make_shared<Pipe>(capacity);
    // The pipes are crossed: what one stream writes to is what the other reads from.
    return {std::make_shared<MemoryStream>(b_to_a, a_to_b),
            std::make_shared<MemoryStream>(a_to_b, b_to_a)};
}

}  // namespace tavirin
