#pragma once
// A device with its Storage (over the fake platform) serving the peer service on a loopback
// listener of its own, as the shared-port listener would hand connections over.

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "api2/link.hpp"
#include "async/runtime.hpp"
#include "async/task.hpp"
#include "backend/core/fake_os.hpp"
#include "core/storage.hpp"
#include "service/api/api_route.hpp"
#include "service/api/peer_server.hpp"
#include "support/wait.hpp"
#include "test_listener.hpp"

namespace tavirin::service::api::testing {

using test_support::wait_until;

struct Device {
    // `platform` in place of a plain fake, for a test that holds some of its calls; `limits`
    // for a test of Storage's bounds.
    explicit Device(DeviceId id, std::string name = "device", bool serve = true,
                    std::shared_ptr<fakes::FakeOs> platform = nullptr, StorageLimits limits = {})
        : os(platform ? std::move(platform) : std::make_shared<fakes::FakeOs>()),
          storage(std::make_shared<Storage>(terminate, os, limits)) {
        storage->set_own_id(id);
        storage->set_name(std::move(name));
        storage->set_api2_link(api2::make_link(runtime.handle(), storage));
        service->storage = storage;
        if (serve) {
            server = std::move(
                PeerServer::start(runtime.handle().executor(), api_route(service)).value());
            listener = std::make_unique<TestListener>(*server);
        }
    }
    ~Device() {
        listener.reset();
        if (server) server->shutdown();
        runtime.shutdown();
    }

    template <class T>
    T run(asio::awaitable<T> body) {
        auto result = async::block_on(runtime.handle(), std::move(body));
        EXPECT_TRUE(result.ok()) << "the task did not finish";
        return std::move(*result);
    }

    void run_void(asio::awaitable<void> body) {
        EXPECT_TRUE(async::block_on(runtime.handle(), std::move(body)).ok());
    }

    std::uint16_t port() const { return listener->port(); }

    async::Runtime runtime{async::RuntimeOptions{.workers = 4}};
    std::shared_ptr<fakes::FakeOs> os;
    async::Signal terminate;
    std::shared_ptr<Storage> storage;
    std::shared_ptr<ApiService> service = std::make_shared<ApiService>();
    std::unique_ptr<PeerServer> server;
    std::unique_ptr<TestListener> listener;
};

}  // namespace tavirin::service::api::testing
