#pragma once
// GatedOs: the fake platform, but files opened for reading give out bytes only up to the gate's
// limit, so a test can hold a sender in the middle of a file.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>

#include "async/watch.hpp"
#include "backend/core/fake_os.hpp"
#include "support/held_file.hpp"

namespace tavirin::transfer::testing {

class Gate {
public:
    void allow(std::uint64_t limit) { limit_.send_replace(limit); }
    void open() { allow(std::numeric_limits<std::uint64_t>::max()); }

    // Waits until bytes at `position` may be read; the limit it found.
    asio::awaitable<std::uint64_t> wait_past(std::uint64_t position) {
        auto limit = limit_.subscribe();
        std::uint64_t found = 0;
        co_await limit.wait_for([&](std::uint64_t l) {
            found = l;
            return l > position;
        });
        co_return found;
    }

private:
    async::Watch<std::uint64_t> limit_{std::numeric_limits<std::uint64_t>::max()};
};

// Reads give out bytes only below the gate's limit.
struct BelowTheGate {
    Gate* gate;
    asio::awaitable<std::size_t> admit(std::uint64_t position, std::size_t wanted) {
        const std::uint64_t limit = co_await gate->wait_past(position);
        co_return static_cast<std::size_t>(std::min<std::uint64_t>(wanted, limit - position));
    }
};

class GatedOs final : public OsServices {
public:
    fakes::FakeOs& fake() { return fake_; }
    Gate& gate() { return gate_; }

    asio::awaitable<Result<std::unique_ptr<OsFile>>> open_for_read(Uri uri) override {
        auto opened = co_await fake_.open_for_read(std::move(uri));
        if (!opened) co_return opened.error();
        co_return test_support::hold_reads(std::move(*opened), BelowTheGate{&gate_});
    }
    asio::awaitable<Result<std::unique_ptr<OsFile>>> open_in_downloads(std::string name) override {
        co_return co_await fake_.open_in_downloads(std::move(name));
    }
    asio::awaitable<Result<std::unique_ptr<OsFile>>> open_in_data_dir(std::string name) override {
        co_return co_await fake_.open_in_data_dir(std::move(name));
    }
    asio::awaitable<Result<void>> rename(const Uri& uri, const std::string& name) override {
        co_return co_await fake_.rename(uri, name);
    }
    asio::awaitable<Result<void>> rename_checked(const Uri& uri, const std::string& name) override {
        co_return co_await fake_.rename_checked(uri, name);
    }
    asio::awaitable<Result<std::unique_ptr<DataDirClaim>>> claim_data_dir() override {
        co_return co_await fake_.claim_data_dir();
    }
    asio::awaitable<Result<void>> remove_in_downloads(const std::string& name) override {
        co_return co_await fake_.remove_in_downloads(name);
    }
    asio::awaitable<std::string> file_name(Uri uri) override {
        co_return co_await fake_.file_name(std::move(uri));
    }
    asio::awaitable<Result<bool>> exists_in_downloads(const std::string& name) override {
        co_return co_await fake_.exists_in_downloads(name);
    }
    asio::awaitable<Result<NetworkInterfaces>> list_interfaces() override {
        co_return co_await fake_.list_interfaces();
    }
    Result<std::unique_ptr<InterfaceStream>> start_interface_monitor(
        NetworkInterfaces interfaces) override {
        return fake_.start_interface_monitor(std::move(interfaces));
    }
    asio::awaitable<Result<void>> set_prevent_screen_lock(bool on) override {
        co_return co_await fake_.set_prevent_screen_lock(on);
    }
    asio::awaitable<Result<void>> copy_to_clipboard(std::string text) override {
        co_return co_await fake_.copy_to_clipboard(std::move(text));
    }
    Uri default_downloads_dir() override { return fake_.default_downloads_dir(); }

private:
    fakes::FakeOs fake_;
    Gate gate_;
};

}  // namespace tavirin::transfer::testing
