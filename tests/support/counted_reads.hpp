#pragma once
// A stream that counts the bytes read from it: how far its reader has come. Everything else
// passes through. The count is shared: a connection's reader may still read after the test let
// go of its end.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "support/passing_stream.hpp"

namespace tavirin::test_support {

class CountedReads final : public PassingStream {
public:
    CountedReads(std::shared_ptr<ByteStream> inner,
                 std::shared_ptr<std::atomic<std::uint64_t>> read)
        : PassingStream(std::move(inner)), read_(std::move(read)) {}

    asio::awaitable<IoOutcome> read_some(asio::mutable_buffer buffer) override {
        auto outcome = co_await inner_->read_some(buffer);
        *read_ += outcome.second;
        co_return outcome;
    }

private:
    std::shared_ptr<std::atomic<std::uint64_t>> read_;
};

}  // namespace tavirin::test_support
