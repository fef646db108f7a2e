#pragma once
// A narrow link's receiving end: a ByteStream that reads at most `piece` bytes at a time and
// waits `every` before each read, so that its peer's writer waits as on a slow link. Writes go
// through untouched. The bytes not read yet are still on the link: once the reading is ended,
// the reads meet the end of the stream at once.

#include <algorithm>
#include <asio/error.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <utility>

#include "async/select.hpp"
#include "core/byte_stream.hpp"

namespace tavirin::transfer::testing {

class PacedReads final : public ByteStream {
public:
    PacedReads(std::shared_ptr<ByteStream> inner, std::size_t piece,
               std::chrono::steady_clock::duration every)
        : inner_(std::move(inner)), piece_(piece), every_(every) {}

    asio::awaitable<IoOutcome> read_some(asio::mutable_buffer buffer) override {
        co_await async::sleep(every_);
        if (ended_) co_return IoOutcome{asio::error::eof, 0};
        co_return co_await inner_->read_some(
            asio::buffer(buffer.data(), std::min(buffer.size(), piece_)));
    }
    asio::awaitable<IoOutcome> write_some(asio::const_buffer buffer) override {
        return inner_->write_some(buffer);
    }
    std::error_code shutdown_send() override { return inner_->shutdown_send(); }
    bool end_reading() override {
        ended_ = true;
        return true;
    }

private:
    std::atomic<bool> ended_ = false;
    std::shared_ptr<ByteStream> inner_;
    std::size_t piece_;
    std::chrono::steady_clock::duration every_;
};

}  // namespace tavirin::transfer::testing
