/*
 * Buffers reads from a ByteStream and writes whole buffers to it. Unread bytes sit between begin_
 * and end_ in one fixed buffer: fill appends to them, consume drops them from the front, and
 * read_some and read_exact drain them before touching the stream. Writes go out unbuffered. Both
 * sides from make_stream share one ByteStream, and the writer calls shutdown_send on it when
 * released.
 */
#include "core/stream.hpp"

#include <algorithm>
#include <asio/error.hpp>
#include <cstring>
#include <string>
#include <utility>

namespace tavirin {
namespace {

class StreamCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "stream"; }
    std::string message(int value) const override {
        switch (static_cast<StreamErrc>(value)) {
            case StreamErrc::write_zero:
                return "failed to write whole buffer";
        }
        return "stream error";
    }
};

}  // namespace

const std::error_category& stream_category() {
    // Never destroyed: streams still fail while an exit handler stops the back end.
    static const auto* category = new StreamCategory;
    return *category;
}

std::error_code make_error_code(StreamErrc e) {
    return {static_cast<int>(e), stream_category()};
}

StreamReader::StreamReader(std::shared_ptr<ByteStream> stream)
    : stream_(std::move(stream)), buffer_(std::make_unique<std::uint8_t[]>(capacity)) {}

StreamReader& StreamReader::operator=(StreamReader&& other) noexcept {
    if (this != &other) {
        stream_ = std::move(other.stream_);
        buffer_ = std::move(other.buffer_);
        // Zeroed along with the lost buffer, so the moved-from reader's buffered() is empty.
        begin_ = std::exchange(other.begin_, 0);
        end_ = std::exchange(other.end_, 0);
    }
    return *this;
}

void StreamReader::consume(std::size_t n) {
    // Clamped to the unread bytes: with begin_ 100 and end_ 300, consume(500) stops at 300, then
    // both return to 0.
    begin_ += std::min(n, end_ - begin_);
    if (begin_ == end_) begin_ = end_ = 0;
}

asio::awaitable<std::error_code> StreamReader::fill() {
    // Moves unread bytes to the front to free the tail: with begin_ 8000 and end_ 8192, 192 bytes
    // move and 8000 become free. This changes what earlier buffered() spans show.
    if (begin_ > 0) {
        std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    if (end_ == capacity) co_return std::error_code();
    auto [ec, n] = co_await stream_->read_some(asio::buffer(buffer_.get() + end_, capacity - end_));
    if (ec) co_return ec;
    end_ += n;
    co_return std::error_code();
}

asio::awaitable<IoOutcome> StreamReader::read_some(asio::mutable_buffer buffer) {
    if (buffer.size() == 0) co_return IoOutcome{};
    if (begin_ == end_) {
        // Nothing buffered: a large read goes straight to the caller's memory.
        if (buffer.size() >= capacity) co_return co_await stream_->read_some(buffer);
        if (auto ec = co_await fill()) co_return IoOutcome{ec, 0};
    }
    // May be short: 10 buffered bytes answer a request for 100 without another read.
    std::size_t n = std::min(buffer.size(), end_ - begin_);
    std::memcpy(buffer.data(), buffer_.get() + begin_, n);
    consume(n);
    co_return IoOutcome{std::error_code(), n};
}

asio::awaitable<std::error_code> StreamReader::read_exact(asio::mutable_buffer buffer) {
    while (buffer.size() > 0) {
        auto [ec, n] = co_await read_some(buffer);
        if (ec) co_return ec;
        buffer += n;
    }
    co_return std::error_code();
}

StreamWriter& StreamWriter::operator=(StreamWriter&& other) noexcept {
    if (this != &other) {
        // Must precede the assignment, which would otherwise drop the old stream without
        // shutdown_send.
        release();
        stream_ = std::move(other.stream_);
    }
    return *this;
}

void StreamWriter::release() {
    // A writer that goes away has nobody to tell of a failure.
    if (auto stream = std::exchange(stream_, nullptr)) (void)stream->shutdown_send();
}

asio::awaitable<std::error_code> StreamWriter::write_all(asio::const_buffer buffer,
                                                         std::uint64_t* written) {
    while (buffer.size() > 0) {
        auto [ec, n] = co_await stream_->write_some(buffer);
        if (ec) co_return ec;
        // Without this check, a stream that keeps accepting nothing would loop forever.
        if (n == 0) co_return make_error_code(StreamErrc::write_zero);
        buffer += n;
        if (written) *written += n;
    }
    co_return std::error_code();
}

Stream make_stream(std::shared_ptr<ByteStream> stream) {
    return Stream{StreamReader(stream), StreamWriter(stream)};
}

}  // namespace tavirin
