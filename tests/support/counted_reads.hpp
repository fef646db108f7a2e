#pragma once
// A stream that counts the bytes read from it: how far its reader has come. Everything else
// passes through. The count is shared: a connection's reader may still read after the test let
// go of its end.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include "core/byte_stream.hpp"

namespace tavirin::test_support {

class CountedReads final : public ByteStream {
public:
    CountedReads(std::shared_ptr<ByteStream> inner,
                 std::shared_ptr<std::atomic<std::uint64_t>> read)
        : inner_(std::move(inner)), read_(std::move(read)) {}

    asio::awaitable<IoOutcome> read_some(asio::mutable_buffer buffer) override {
        auto outcome = co_await inner_->read_some(buffer);
        *read_ += outcome.second;
        co_return outcome;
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

private:
    std::shared_ptr<ByteStream> inner_;
    std::shared_ptr<std::atomic<std::uint64_t>> read_;
};

}  // namespace tavirin::test_support
