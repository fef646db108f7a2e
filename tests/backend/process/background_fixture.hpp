#pragma once
// What the tests of the tasks that move transfers, texts and names share: a real Storage over
// the fake platform with control connections whose device end the test plays over loopback
// TCP, the lines of "tavirin::process", and tasks that are aborted when the test ends.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "async/task.hpp"
#include "backend/api2/storage_fixture.hpp"
#include "backend/process/process_fixture.hpp"
#include "net/log.hpp"

namespace tavirin::process::testing {

class BackgroundTest : public api2::testing::StorageApi2Test {
protected:
    BackgroundTest() { storage->set_own_id(own_id); }
    ~BackgroundTest() override {
        for (auto& task : tasks_) task.abort();
    }

    void start(asio::awaitable<void> body) {
        tasks_.push_back(async::spawn(rt(), std::move(body)));
    }

    // The next frame the device end reads; fails the test when none came in time.
    api2::Msg read(Stream& device, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        auto got = recv_within(device.reader, limit);
        EXPECT_TRUE(got && *got) << "no frame from us";
        if (!got || !*got) return api2::Msg();
        return std::move(**got);
    }
    void answer(Stream& device, std::uint64_t id, api2::Msg reply) {
        reply.set_id(id);
        send(device.writer, reply);
    }

    static constexpr DeviceId own_id = 7;
    static constexpr DeviceId peer_id = 42;
    ProcessLog log;

private:
    std::vector<async::Task<void>> tasks_;
};

}  // namespace tavirin::process::testing
