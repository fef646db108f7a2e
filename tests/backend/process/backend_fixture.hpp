/*
 * Runs coroutines against a storage whose files live under a fake OS. A test either starts a body
 * in the background and keeps its task, or blocks until the body yields its value. Both share one
 * stop signal with the storage.
 */
#pragma once
// A Storage over the fake platform with a runtime of its own, and helpers to wait for a
// condition (the api2 tests' one) and read the data folder.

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
#include "backend/api2/api2_fixture.hpp"
#include "backend/core/fake_os.hpp"
#include "core/storage.hpp"
#include "support/files.hpp"

namespace tavirin::process::testing {

using api2::testing::wait_until;

using test_support::read_file;
using test_support::write_file;

struct Backend {
    explicit Backend(std::size_t workers = 2)
        : runtime(std::make_unique<async::Runtime>(async::RuntimeOptions{.workers = workers})) {}
    // Firing first lets bodies that wait on the signal end while the workers still run. Both steps
    // finish before any member is destroyed.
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
    // Built from the two members above, so it must stay declared after them. A test that replaces
    // os must also rebuild storage with the same terminate.
    std::shared_ptr<Storage> storage = std::make_shared<Storage>(terminate, os);
};

}  // namespace tavirin::process::testing
