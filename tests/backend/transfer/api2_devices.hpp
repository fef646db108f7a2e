#pragma once
// The two devices of two_devices.hpp joined through the real api2 layer: device records made by
// the api2 link with the transfer handlers, a control connection with its motors (over an
// in-memory stream) between the records, a transport acceptor on each device's loopback address;
// the bytes of every transfer go over loopback TCP.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstddef>
#include <functional>
#include <memory>

#include "api2/link.hpp"
#include "backend/transfer/two_devices.hpp"
#include "core/memory_stream.hpp"
#include "transfer/api2_peer_link.hpp"

namespace tavirin::transfer::testing {

class Api2Devices : public ::testing::Test {
protected:
    // `last_a` and `last_b`: the last byte of each device's loopback address, whose middle bytes
    // are the process's, so that fixtures of other test binaries never share its peer port.
    // `b_end`: b's end of the control connection, made of the in-memory one (a narrow link).
    // `b_open`: the bound of b's open receives (its own, of max_open_receives, when none).
    using MakeEnd = std::function<std::shared_ptr<ByteStream>(std::shared_ptr<ByteStream>)>;
    Api2Devices(unsigned last_a, unsigned last_b, std::size_t capacity = 64 * 1024,
                const MakeEnd& b_end = nullptr, std::shared_ptr<OpenReceives> b_open = nullptr) {
        const unsigned pid = static_cast<unsigned>(::getpid());
        auto ip = [&](unsigned last) {
            return asio::ip::address_v4((127u << 24) | (((pid >> 8) & 0xff) << 16) |
                                        ((pid & 0xff) << 8) | last);
        };
        a = std::make_unique<TestDevice>(absl::MakeUint128(0xa, 1), ip(last_a));
        b = std::make_unique<TestDevice>(absl::MakeUint128(0xb, 2), ip(last_b));
        for (TestDevice* d : {a.get(), b.get()}) {
            d->storage->set_api2_link(api2::make_link(
                runtime.handle(), d->storage, transfer_handlers(d == b.get() ? b_open : nullptr)));
            d->acceptor = std::make_unique<asio::ip::tcp::acceptor>(
                runtime.handle().context(), asio::ip::tcp::endpoint(d->address, peer_port));
            async::spawn(runtime.handle(), accept_transports(*d->acceptor, d->storage)).detach();
        }
        auto [end_a, end_b] = memory_stream_pair(capacity);
        if (b_end) end_b = b_end(std::move(end_b));
        EXPECT_TRUE(a->storage
                        ->attach_connection(
                            b->id, "b", tavirin::ControlConnection{make_stream(end_a), b->address})
                        .ok());
        EXPECT_TRUE(b->storage
                        ->attach_connection(
                            a->id, "a", tavirin::ControlConnection{make_stream(end_b), a->address})
                        .ok());
    }
    ~Api2Devices() override { runtime.shutdown(); }

    async::Runtime runtime{async::RuntimeOptions{.workers = 4, .blocking_threads = 4}};
    std::unique_ptr<TestDevice> a;  // sends
    std::unique_ptr<TestDevice> b;  // receives
};

}  // namespace tavirin::transfer::testing
