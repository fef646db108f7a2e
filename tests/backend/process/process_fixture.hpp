#pragma once
// What the tests of the background tasks share: a device (runtime, Storage over the fake
// platform with the api2 link, an own id and name), the lines that the tasks log, and running
// a task until the test ends.

#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api2/link.hpp"
#include "async/runtime.hpp"
#include "async/task.hpp"
#include "backend/api2/api2_fixture.hpp"
#include "backend/core/fake_os.hpp"
#include "core/storage.hpp"
#include "core/tcp_stream.hpp"
#include "net/log.hpp"

namespace tavirin::process::testing {

using api2::testing::wait_until;

// Every line of the "tavirin::process" target (or of the targets the rules name), with the
// steady time it was written at.
class ProcessLog {
public:
    struct Line {
        std::chrono::steady_clock::time_point at;
        std::string text;  // "level payload"
    };

    explicit ProcessLog(std::vector<net::LogRule> rules = {
                            {"tavirin::process", spdlog::level::trace}}) {
        net::install_log_config(spdlog::level::off, std::move(rules), {sink_});
    }
    ~ProcessLog() { net::install_log_config(spdlog::level::off, {}, {}); }

    std::vector<Line> lines() const { return sink_->lines(); }
    std::size_t count(const std::string& text) const {
        auto all = lines();
        return static_cast<std::size_t>(std::count_if(
            all.begin(), all.end(), [&](const Line& line) { return line.text == text; }));
    }
    std::size_t count_prefix(const std::string& prefix) const {
        auto all = lines();
        return static_cast<std::size_t>(
            std::count_if(all.begin(), all.end(),
                          [&](const Line& line) { return line.text.starts_with(prefix); }));
    }
    bool has(const std::string& text) const { return count(text) > 0; }

private:
    class Sink final : public spdlog::sinks::base_sink<std::mutex> {
    public:
        std::vector<Line> lines() const {
            std::lock_guard lock(lines_mutex_);
            return lines_;
        }

    protected:
        void sink_it_(const spdlog::details::log_msg& msg) override {
            auto level = spdlog::level::to_string_view(msg.level);
            std::string text(level.data(), level.size());
            text += ' ';
            text.append(msg.payload.data(), msg.payload.size());
            std::lock_guard lock(lines_mutex_);
            lines_.push_back({std::chrono::steady_clock::now(), std::move(text)});
        }
        void flush_() override {}

    private:
        mutable std::mutex lines_mutex_;
        std::vector<Line> lines_;
    };

    std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
};

// One device: its own runtime and Storage.
class TestDevice {
public:
    TestDevice(DeviceId id, std::string name, StorageLimits limits = {})
        : id(id), storage(std::make_shared<Storage>(async::Signal(), os, limits)) {
        storage->set_api2_link(api2::make_link(runtime.handle(), storage));
        storage->set_own_id(id);
        storage->set_name(std::move(name));
    }
    ~TestDevice() {
        for (auto& task : tasks) task.abort();
        runtime.shutdown();
    }

    async::Handle rt() const { return runtime.handle(); }

    // Runs the task until the device goes.
    void start(asio::awaitable<void> task) { tasks.push_back(async::spawn(rt(), std::move(task))); }

    // Two TCP streams joined over 127.0.0.1.
    std::pair<std::shared_ptr<TcpStream>, std::shared_ptr<TcpStream>> tcp_pair() {
        asio::ip::tcp::acceptor acceptor(rt().context(), {asio::ip::make_address("127.0.0.1"), 0});
        asio::ip::tcp::socket client(rt().context());
        client.connect(acceptor.local_endpoint());
        asio::ip::tcp::socket server(rt().context());
        acceptor.accept(server);
        return {std::make_shared<TcpStream>(std::move(client), nullptr),
                std::make_shared<TcpStream>(std::move(server), nullptr)};
    }

    template <class T>
    T run(asio::awaitable<T> op) {
        auto result = async::block_on(rt(), std::move(op));
        EXPECT_TRUE(result.ok()) << result.error().message();
        if constexpr (!std::is_void_v<T>) return std::move(*result);
    }

    DeviceId id;
    async::Runtime runtime{async::RuntimeOptions{.workers = 2, .blocking_threads = 1}};
    std::shared_ptr<fakes::FakeOs> os = std::make_shared<fakes::FakeOs>();
    std::shared_ptr<Storage> storage;
    std::vector<async::Task<void>> tasks;
};

}  // namespace tavirin::process::testing
