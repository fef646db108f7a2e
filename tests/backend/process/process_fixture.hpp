#pragma once
// What the background-task tests share: a real Storage over the fake platform with control
// connections whose device end the test plays over loopback TCP, the lines of
// "tavirin::process", and tasks that are aborted when the test ends.

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "async/task.hpp"
#include "backend/api2/storage_fixture.hpp"
#include "net/log.hpp"

namespace tavirin::process::testing {

using api2::testing::wait_until;

// Collects "level text" of every line of the background tasks while it lives.
class ProcessLog {
public:
    ProcessLog() {
        net::install_log_config(spdlog::level::off, {{"tavirin::process", spdlog::level::trace}},
                                {sink_});
    }
    ~ProcessLog() { net::install_log_config(spdlog::level::off, {}, {}); }

    std::vector<std::string> lines() const { return sink_->lines(); }
    std::size_t count(const std::string& line) const {
        auto all = lines();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), line));
    }

private:
    class Sink final : public spdlog::sinks::base_sink<std::mutex> {
    public:
        std::vector<std::string> lines() const {
            std::lock_guard lock(lines_mutex_);
            return lines_;
        }

    protected:
        void sink_it_(const spdlog::details::log_msg& msg) override {
            const auto level = spdlog::level::to_string_view(msg.level);
            std::string line(level.data(), level.size());
            line += ' ';
            line.append(msg.payload.data(), msg.payload.size());
            std::lock_guard lock(lines_mutex_);
            lines_.push_back(std::move(line));
        }
        void flush_() override {}

    private:
        mutable std::mutex lines_mutex_;
        std::vector<std::string> lines_;
    };

    std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
};

class ProcessTest : public api2::testing::StorageApi2Test {
protected:
    ProcessTest() { storage->set_own_id(own_id); }
    ~ProcessTest() override {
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
