#pragma once
// A stream that passes everything to the one it wraps: the base of the test streams that watch
// or count one thing and leave the rest to the real connection.

#include <cstddef>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include "core/byte_stream.hpp"

namespace tavirin::test_support {

class PassingStream : public ByteStream {
public:
    explicit PassingStream(std::shared_ptr<ByteStream> inner) : inner_(std::move(inner)) {}

    asio::awaitable<IoOutcome> read_some(asio::mutable_buffer buffer) override {
        return inner_->read_some(buffer);
    }
    asio::awaitable<IoOutcome> write_some(asio::const_buffer buffer) override {
        return inner_->write_some(buffer);
    }
    std::error_code shutdown_send() override { return inner_->shutdown_send(); }
    void keep_alive(const KeepAlive& settings) override { inner_->keep_alive(settings); }
    void read_low_water(std::size_t bytes) override { inner_->read_low_water(bytes); }
    std::optional<std::size_t> bytes_waiting() override { return inner_->bytes_waiting(); }
    std::optional<std::size_t> bytes_untaken() override { return inner_->bytes_untaken(); }
    bool end_reading() override { return inner_->end_reading(); }
    bool peer_ended() override { return inner_->peer_ended(); }

protected:
    std::shared_ptr<ByteStream> inner_;
};

}  // namespace tavirin::test_support
