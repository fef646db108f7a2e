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

#include "api2/frame.hpp"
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
    // The request that reaches either device end first; the read of the other goes on and is
    // taken by second_of_two. For passes whose order over their records is not fixed.
    struct EitherRead {
        int first = -1;  // 0 or 1
        api2::Msg message;
        async::Task<api2::RecvOutcome> other;
    };
    EitherRead first_of_two(Stream& a, Stream& b) {
        auto on_a = async::spawn(rt(), api2::recv_msg(a.reader));
        auto on_b = async::spawn(rt(), api2::recv_msg(b.reader));
        EitherRead read;
        EXPECT_TRUE(wait_until([&] { return on_a.is_finished() || on_b.is_finished(); }));
        read.first = on_a.is_finished() ? 0 : 1;
        auto& done = read.first == 0 ? on_a : on_b;
        auto outcome = done.wait();
        EXPECT_TRUE(outcome.ok() && outcome->ok()) << "no frame from us";
        if (outcome.ok() && outcome->ok()) read.message = std::move(**outcome);
        read.other = std::move(read.first == 0 ? on_b : on_a);
        return read;
    }
    api2::Msg second_of_two(EitherRead& read) {
        const bool came =
            wait_until([&] { return read.other.is_finished(); }, std::chrono::seconds(5));
        EXPECT_TRUE(came) << "no frame from us";
        if (!came) {
            read.other.abort();
            return api2::Msg();
        }
        auto outcome = read.other.wait();
        if (!outcome.ok() || !outcome->ok()) return api2::Msg();
        return std::move(**outcome);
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
