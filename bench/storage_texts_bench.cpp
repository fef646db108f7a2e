// Texts from peers while many are held: each one that arrives is looked up among those received
// (a text sent again is answered, not stored again) and then stored, both under the texts' lock,
// which every text, copy and removal needs. The argument is the number of incoming texts held,
// as an earlier run would have left them; the budget is wide enough for all of them.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <asio/ip/address.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/received_texts.hpp"
#include "core/storage.hpp"
#include "core/time.hpp"

namespace {

using namespace tavirin;

constexpr DeviceId sender_count = 64;

const asio::ip::address sender_address = asio::ip::make_address("192.0.2.7");

StorageLimits wide_limits() {
    return StorageLimits{.incoming_texts_budget = std::size_t{1} << 40,
                         .incoming_texts_share = std::size_t{1} << 40};
}

TextMessage incoming(std::int64_t n) {
    return TextMessage{.peer = 1 + static_cast<DeviceId>(n) % sender_count,
                       .ts = millis_to_utc(1'700'000'000'000 + n).value(),
                       .direction = Direction::Incoming,
                       .text = "text number " + std::to_string(n),
                       .delivery_status = DeliveryStatus::Delivered};
}

void hold(Storage& storage, std::int64_t count) {
    TextList texts;
    texts.reserve(static_cast<std::size_t>(count));
    for (std::int64_t n = 0; n < count; ++n) {
        texts.emplace_back(static_cast<RecordId>(n + 1), incoming(n));
    }
    storage.restore_texts(std::move(texts));
}

// New texts stored one after another on top of those held.
void BM_AddOfAnIncomingText(benchmark::State& state) {
    Storage storage(async::Signal(), nullptr, wide_limits());
    hold(storage, state.range(0));
    std::int64_t next = state.range(0);
    for (auto _ : state) {
        if (!storage.add_incoming_text(incoming(next++), sender_address)) {
            state.SkipWithError("a text was refused");
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AddOfAnIncomingText)->Arg(0)->Arg(150'000)->Unit(benchmark::kMicrosecond);

// What a handler does with each new text: the lookup among those received, then the store.
void BM_ReceiveOfANewText(benchmark::State& state) {
    Storage storage(async::Signal(), nullptr, wide_limits());
    hold(storage, state.range(0));
    std::int64_t next = state.range(0);
    for (auto _ : state) {
        const TextMessage text = incoming(next++);
        if (storage.receive_incoming_text(text, sender_address) != TextArrival::Stored) {
            state.SkipWithError("a text was refused");
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReceiveOfANewText)->Arg(0)->Arg(150'000)->Unit(benchmark::kMicrosecond);

// A held text sent again, half-way through the records.
void BM_ReceiveOfATextSentAgain(benchmark::State& state) {
    Storage storage(async::Signal(), nullptr, wide_limits());
    hold(storage, state.range(0));
    const TextMessage text = incoming(state.range(0) / 2);
    for (auto _ : state) {
        if (storage.receive_incoming_text(text, sender_address) != TextArrival::SentAgain) {
            state.SkipWithError("a text sent again was taken");
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReceiveOfATextSentAgain)->Arg(1)->Arg(150'000)->Unit(benchmark::kMicrosecond);

// The heap the memory of received texts takes per entry when full, whatever the texts' length,
// its large blocks and tables (which the allocator maps apart) counted with the rest.
std::size_t heap_in_use() {
    const auto info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

void BM_ReceivedTextsFull(benchmark::State& state) {
    const std::string text(4096, 't');
    for (auto _ : state) {
        const std::size_t before = heap_in_use();
        storage::ReceivedTexts memory;
        for (std::int64_t n = 0; n < static_cast<std::int64_t>(storage::received_texts_bound);
             ++n) {
            TextMessage message = incoming(n);
            message.text = SharedText(text);
            memory.add(storage::received_text_of(message), sender_address);
        }
        state.counters["bytes_per_entry"] =
            static_cast<double>(heap_in_use() - before) / static_cast<double>(memory.size());
    }
}
BENCHMARK(BM_ReceivedTextsFull)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
