// Publish-to-wake latency of Watch and Broadcast, and the cost of a spawn.
//
// The latency benchmarks publish from the benchmark thread to a task that waits on a worker;
// the task stores the value it woke up with into an atomic that the benchmark thread spins on.
// One iteration is therefore one publication, one wake-up of a parked task and one cache-line
// hand-back.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>

#include "async/broadcast.hpp"
#include "async/runtime.hpp"
#include "async/task.hpp"
#include "async/watch.hpp"

namespace {

using namespace tavirin::async;

void spin_until(const std::atomic<std::int64_t>& seen, std::int64_t value) {
    while (seen.load(std::memory_order_acquire) != value) {
    }
}

asio::awaitable<void> follow_watch(Watch<std::int64_t>::Receiver rx,
                                   std::atomic<std::int64_t>* seen) {
    for (;;) {
        bool changed = co_await rx.changed();  // never inside a condition: g++ 12 miscompiles it
        if (!changed) co_return;
        seen->store(*rx.borrow(), std::memory_order_release);
    }
}

asio::awaitable<void> follow_broadcast(Broadcast<std::int64_t>::Receiver rx,
                                       std::atomic<std::int64_t>* seen) {
    for (;;) {
        auto r = co_await rx.recv();
        if (r.closed()) co_return;
        if (r.ok()) seen->store(*r, std::memory_order_release);
    }
}

void BM_WatchPublishToWake(benchmark::State& state) {
    Runtime rt(RuntimeOptions{.workers = 2, .blocking_threads = 1});
    std::atomic<std::int64_t> seen{0};
    Watch<std::int64_t> tx(0);
    auto follower = spawn(rt.handle(), follow_watch(tx.subscribe(), &seen));
    std::int64_t i = 0;
    for (auto _ : state) {
        tx.send_replace(++i);
        spin_until(seen, i);
    }
    follower.abort();
}
BENCHMARK(BM_WatchPublishToWake)->UseRealTime();

void BM_BroadcastPublishToWake(benchmark::State& state) {
    Runtime rt(RuntimeOptions{.workers = 2, .blocking_threads = 1});
    std::atomic<std::int64_t> seen{0};
    Broadcast<std::int64_t> tx(128);
    auto follower = spawn(rt.handle(), follow_broadcast(tx.subscribe(), &seen));
    std::int64_t i = 0;
    for (auto _ : state) {
        tx.send(++i);
        spin_until(seen, i);
    }
    follower.abort();
}
BENCHMARK(BM_BroadcastPublishToWake)->UseRealTime();

// Publication with nobody parked: the cost a publisher pays when the receivers are busy.
void BM_WatchPublishNoWaiter(benchmark::State& state) {
    Watch<std::int64_t> tx(0);
    auto rx = tx.subscribe();
    std::int64_t i = 0;
    for (auto _ : state) tx.send_replace(++i);
    benchmark::DoNotOptimize(rx.has_changed());
}
BENCHMARK(BM_WatchPublishNoWaiter);

void BM_BroadcastPublishNoWaiter(benchmark::State& state) {
    Broadcast<std::int64_t> tx(128);
    auto rx = tx.subscribe();
    std::int64_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(tx.send(++i));
}
BENCHMARK(BM_BroadcastPublishNoWaiter);

asio::awaitable<void> count_down(std::atomic<std::int64_t>* done) {
    done->fetch_add(1, std::memory_order_release);
    co_return;
}

// One spawn of a trivial task until it has run: handle, strand, frame, two posts.
void BM_SpawnToCompletion(benchmark::State& state) {
    Runtime rt(RuntimeOptions{.workers = 2, .blocking_threads = 1});
    std::atomic<std::int64_t> done{0};
    std::int64_t spawned = 0;
    for (auto _ : state) {
        spawn(rt.handle(), count_down(&done)).detach();
        spin_until(done, ++spawned);
    }
}
BENCHMARK(BM_SpawnToCompletion)->UseRealTime();

// Spawn throughput: batches of 1000 tasks run side by side on 4 workers.
void BM_SpawnThroughput(benchmark::State& state) {
    Runtime rt(RuntimeOptions{.workers = 4, .blocking_threads = 1});
    std::atomic<std::int64_t> done{0};
    std::int64_t spawned = 0;
    for (auto _ : state) {
        for (int k = 0; k < 1000; ++k) spawn(rt.handle(), count_down(&done)).detach();
        spawned += 1000;
        spin_until(done, spawned);
    }
    state.SetItemsProcessed(spawned);
}
BENCHMARK(BM_SpawnThroughput)->UseRealTime();

}  // namespace
