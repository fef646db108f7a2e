#pragma once
// The interface tasks over the real platform inside a namespace of one device: a runtime whose
// workers list and watch the namespace's links, a Storage whose platform lists them, and `ip`
// run inside.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "async/select.hpp"
#include "net/interface_list.hpp"
#include "net/network_monitor.hpp"
#include "netns/netns.hpp"
#include "process_fixture.hpp"

namespace tavirin::process::testing {

// The platform's stream, which the test may end as a failure of the kernel's notices would.
class CuttableStream final : public InterfaceStream {
public:
    CuttableStream(std::unique_ptr<InterfaceStream> inner, async::Signal cut)
        : inner_(std::move(inner)), cut_(std::move(cut)) {}
    asio::awaitable<std::optional<NetworkInterfaces>> next() override {
        auto event = co_await async::select(inner_->next(), cut_.wait());
        if (event.index() == 1) co_return std::nullopt;
        co_return std::move(std::get<0>(event));
    }

private:
    std::unique_ptr<InterfaceStream> inner_;
    async::Signal cut_;
};

// Files from the fake; interfaces from the namespace that the calling thread is in.
class NamespaceInterfacesOs final : public fakes::FakeOs {
public:
    asio::awaitable<Result<NetworkInterfaces>> list_interfaces() override {
        co_return net::list_network_interfaces();
    }
    Result<std::unique_ptr<InterfaceStream>> start_interface_monitor(NetworkInterfaces l) override {
        auto stream = net::start_interface_monitor(std::move(l));
        if (!stream) return stream;
        std::lock_guard lock(mutex_);
        cut_ = async::Signal();
        return std::unique_ptr<InterfaceStream>(
            std::make_unique<CuttableStream>(std::move(*stream), cut_));
    }
    // Ends the stream started last.
    void cut() {
        std::lock_guard lock(mutex_);
        cut_.fire();
    }

private:
    std::mutex mutex_;
    async::Signal cut_;
};

class NamespaceInterfacesTest : public netns::NetnsTest {
protected:
    explicit NamespaceInterfacesTest(netns::NetworkOptions options = {}) : NetnsTest(1, options) {}

    // Made inside, so that its workers list and watch the namespace's interfaces.
    std::unique_ptr<async::Runtime> runtime_inside() {
        std::unique_ptr<async::Runtime> runtime;
        device(0).run([&] {
            runtime = std::make_unique<async::Runtime>(
                async::RuntimeOptions{.workers = 2, .blocking_threads = 1});
        });
        return runtime;
    }
    std::shared_ptr<Storage> storage_of_namespace() {
        os_ = std::make_shared<NamespaceInterfacesOs>();
        return std::make_shared<Storage>(async::Signal(), os_);
    }
    // The namespace's interfaces as listed now; nothing when they could not be listed.
    std::optional<NetworkInterfaces> list_inside() {
        std::optional<NetworkInterfaces> listed;
        device(0).run([&] {
            auto list = net::list_network_interfaces();
            if (list) listed = *list;
        });
        return listed;
    }
    // Runs `ip` with the words of `args` inside.
    void ip(const std::string& args) {
        std::vector<std::string> argv{"ip"};
        std::istringstream words(args);
        for (std::string word; words >> word;) argv.push_back(word);
        const auto result = device(0).exec(argv);
        EXPECT_TRUE(result.ok()) << args << ": " << result.output;
    }

    std::shared_ptr<NamespaceInterfacesOs> os_;
};

}  // namespace tavirin::process::testing
