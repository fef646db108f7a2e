#pragma once
// The two sides of a ByteStream as the protocols use them: a reader with its read buffer and a
// writer that ends the sending direction when it goes. A Stream holds both; the api2 motors
// take one side each.

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <system_error>
#include <utility>

#include "core/byte_stream.hpp"

namespace tavirin {

enum class StreamErrc {
    write_zero = 1,  // the stream accepted no byte of a write
};
const std::error_category& stream_category();
std::error_code make_error_code(StreamErrc e);

class StreamReader {
public:
    // The read buffer: a connection's first read (which tells api2 from HTTP/2) is at most
    // this long, and several small frames that arrive together cost one read.
    static constexpr std::size_t capacity = 8192;

    StreamReader() = default;
    explicit StreamReader(std::shared_ptr<ByteStream> stream);
    StreamReader(StreamReader&& other) noexcept { *this = std::move(other); }
    StreamReader& operator=(StreamReader&& other) noexcept;

    // Read from the stream, not yet consumed.
    std::span<const std::uint8_t> buffered() const {
        return {buffer_.get() + begin_, end_ - begin_};
    }
    void consume(std::size_t n);

    // One read of the stream appended to the buffered bytes; the end of the stream is
    // asio::error::eof. A full buffer reads nothing.
    asio::awaitable<std::error_code> fill();
    // Buffered bytes first, else one read of the stream.
    asio::awaitable<IoOutcome> read_some(asio::mutable_buffer buffer);
    // Exactly buffer.size() bytes. The end of the stream before the last one is
    // asio::error::eof, and the bytes taken so far are lost.
    asio::awaitable<std::error_code> read_exact(asio::mutable_buffer buffer);

    ByteStream* stream() const { return stream_.get(); }

private:
    std::shared_ptr<ByteStream> stream_;
    std::unique_ptr<std::uint8_t[]> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

class StreamWriter {
public:
    StreamWriter() = default;
    explicit StreamWriter(std::shared_ptr<ByteStream> stream) : stream_(std::move(stream)) {}
    StreamWriter(StreamWriter&&) noexcept = default;
    StreamWriter& operator=(StreamWriter&& other) noexcept;
    // Releasing the writer ends the sending direction, so the peer reads the end of the stream.
    ~StreamWriter() { release(); }

    // Every byte, in as many writes as it takes. A write that accepts nothing fails with
    // StreamErrc::write_zero. `written`, when given, grows by each write's bytes as they go: a
    // write on a slow link may wait for minutes.
    asio::awaitable<std::error_code> write_all(asio::const_buffer buffer,
                                               std::uint64_t* written = nullptr);

    ByteStream* stream() const { return stream_.get(); }

private:
    void release();

    std::shared_ptr<ByteStream> stream_;
};

struct Stream {
    StreamReader reader;
    StreamWriter writer;
};

// Both sides of one stream; the stream is released when both are.
Stream make_stream(std::shared_ptr<ByteStream> stream);

}  // namespace tavirin

template <>
struct std::is_error_code_enum<tavirin::StreamErrc> : std::true_type {};
