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

// Not final: a test may hold its renames as well (support/held_rename.hpp).
class GatedOs : public fakes::FakeOs {
public:
    Gate& gate() { return gate_; }

    asio::awaitable<Result<std::unique_ptr<OsFile>>> open_for_read(Uri uri) override {
        auto opened = co_await FakeOs::open_for_read(std::move(uri));
        if (!opened) co_return opened.error();
        co_return test_support::hold_reads(std::move(*opened), BelowTheGate{&gate_});
    }

private:
    Gate gate_;
};

}  // namespace tavirin::transfer::testing
