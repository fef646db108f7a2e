#pragma once
// A Storage over the fake platform with a runtime of its own, and helpers to wait for a
// condition and read the data folder.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "async/runtime.hpp"
#include "async/signal.hpp"
#include "async/task.hpp"
#include "backend/core/fake_os.hpp"
#include "core/storage.hpp"

namespace tavirin::process::testing {

inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

inline std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void write_text(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

struct Backend {
    explicit Backend(std::size_t workers = 2)
        : runtime(std::make_unique<async::Runtime>(async::RuntimeOptions{.workers = workers})) {}
    ~Backend() {
        terminate.fire();
        runtime->shutdown();
    }

    std::filesystem::path data_file() const { return os->data_dir() / "user-data.json"; }
    std::filesystem::path tmp_file() const { return os->data_dir() / "user-data-tmp.json"; }

    template <class T>
    async::Task<T> spawn(asio::awaitable<T> body) {
        return async::spawn(runtime->handle(), std::move(body));
    }
    template <class T>
    T run(asio::awaitable<T> body) {
        auto result = async::block_on(runtime->handle(), std::move(body));
        EXPECT_TRUE(result.ok()) << "the task did not finish";
        return std::move(result.value());
    }

    std::unique_ptr<async::Runtime> runtime;
    std::shared_ptr<fakes::FakeOs> os = std::make_shared<fakes::FakeOs>();
    async::Signal terminate;
    std::shared_ptr<Storage> storage = std::make_shared<Storage>(terminate, os);
};

}  // namespace tavirin::process::testing
