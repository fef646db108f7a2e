// What the memory of received texts costs the process. It keeps its entries for as long as the
// process runs, while every text around them comes and goes: entries made one by one among the
// texts' own allocations would pin the pages those texts leave, and the allocator could not give
// them back after the texts are removed.
#include <gtest/gtest.h>
#include <malloc.h>

#include <asio/ip/address.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "async/runtime.hpp"
#include "core/received_texts.hpp"
#include "core/storage.hpp"
#include "core/time.hpp"
#include "support/heap_in_use.hpp"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TAVIRIN_SANITIZED_HEAP 1
// The sanitizers' allocator calls these on every allocation and release (GCC ships no header
// that declares them).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*,
                                                                             std::size_t),
                                                         void (*free_hook)(const volatile void*));
#endif

namespace tavirin {
namespace {

using namespace std::chrono_literals;

const asio::ip::address flooder = asio::ip::make_address("10.0.0.9");

TextMessage incoming(DeviceId peer, std::int64_t n, std::size_t length) {
    std::string text = std::to_string(n) + " ";
    text.resize(length, 't');
    return TextMessage{.peer = peer,
                       .ts = millis_to_utc(1'700'000'000'000 + n).value(),
                       .direction = Direction::Incoming,
                       .text = std::move(text),
                       .delivery_status = DeliveryStatus::Delivered};
}

#if !defined(TAVIRIN_SANITIZED_HEAP)
// The free chunks the allocator keeps in its arenas. Freed memory lying between allocations that
// stay is cut into such pieces; a page that holds part of a live allocation stays resident, so
// pieces smaller than a page are memory the process can never give back.
long long free_pieces() {
    const auto info = ::mallinfo2();
    return static_cast<long long>(info.ordblks + info.smblks);
}

// Runs `job(i)` for each i below `count` on the runtime's workers, each worker a share of them,
// and waits for the last. Posted once per worker: a handler posted for each i would hand the
// workers' allocator the blocks of the thread that posted it.
void on_workers(async::Runtime& runtime, std::size_t workers, std::size_t count,
                const std::function<void(std::size_t)>& job) {
    std::atomic<std::size_t> left{workers};
    std::promise<void> done;
    for (std::size_t w = 0; w < workers; ++w) {
        asio::post(runtime.handle().context(), [&, w] {
            for (std::size_t i = w; i < count; i += workers) job(i);
            if (--left == 0) done.set_value();
        });
    }
    ASSERT_EQ(done.get_future().wait_for(120s), std::future_status::ready);
}
#endif

// Texts of 1 KB from one peer, taken by the workers and then removed all at once, as the
// removal after their copy to the clipboard does. Then the allocator is asked to give back what
// is free, as the program asks it after a large removal, under the program's mmap threshold.
// The user's own texts first: what any flood of texts leaves in place (the arenas of the workers,
// the texts' table at its largest) is there before the figures are taken. Once the received
// texts are gone, what stays allocated is what the memory of their entries states, and the
// memory the texts took comes back in a few pieces: entries left among the texts would cut it
// into a piece for each text, none of which could be given back.
//
// Measured with the allocator's own figures: the resident size also moves with what each arena
// keeps at its top and with which worker took which texts, by more than a few hundred KiB on a
// loaded machine.
TEST(ReceivedTextsMemory, AFloodOfReceivedTextsLeavesItsMemoryWholeAndOnlyItsEntriesAllocated) {
#if defined(TAVIRIN_SANITIZED_HEAP)
    GTEST_SKIP() << "the sanitizer's allocator holds freed blocks back and lays them out its own "
                    "way: its free chunks tell nothing of the program's; "
                    "FillsItsBoundWithinTheBytesItStates counts the allocations instead";
#else
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    constexpr std::size_t count = 20'000;
    constexpr std::size_t length = 1024;
    constexpr long long margin = 512 * 1024;
    // A few dozen come from the arenas' own bookkeeping; entries among the texts make about one
    // for each text.
    constexpr long long few_pieces = 256;
    Storage storage(async::Signal(), nullptr,
                    StorageLimits{.incoming_texts_budget = std::size_t{1} << 40,
                                  .incoming_texts_share = std::size_t{1} << 40});
    constexpr std::size_t workers = 2;
    async::Runtime runtime(async::RuntimeOptions{.workers = workers, .blocking_threads = 1});
    auto remove_all = [&] {
        std::vector<RecordId> ids;
        for (const auto& [id, text] : storage.subscribe_texts().get()) ids.push_back(id);
        on_workers(runtime, 1, 1, [&](std::size_t) {
            storage.remove_texts_if(ids, [](RecordId, const TextMessage&) { return true; });
        });
        ASSERT_TRUE(storage.subscribe_texts().get().empty());
        ::malloc_trim(0);
    };

    on_workers(runtime, workers, count, [&](std::size_t i) {
        TextMessage text = incoming(7, static_cast<std::int64_t>(i), length);
        text.direction = Direction::Outgoing;
        storage.add_text(std::move(text));
    });
    remove_all();
    const long long pieces_before = free_pieces();
    const long long heap_before = test_support::heap_in_use();

    on_workers(runtime, workers, count, [&](std::size_t i) {
        EXPECT_EQ(storage.receive_incoming_text(incoming(8, static_cast<std::int64_t>(i), length),
                                                flooder),
                  TextArrival::Stored);
    });
    remove_all();
    const long long pieces = free_pieces() - pieces_before;
    const long long kept = test_support::heap_in_use() - heap_before;
    EXPECT_LE(pieces, few_pieces) << "the texts' memory came back in " << pieces << " more pieces";
    // What stays is what a memory of that many entries states.
    EXPECT_LE(kept, static_cast<long long>(count * storage::received_text_bytes) + margin)
        << "allocated +" << kept / 1024 << " KiB";
#endif
}

#if defined(TAVIRIN_SANITIZED_HEAP)
// The allocations made while counting is on, on any thread.
class Allocations {
public:
    static void start() {
        static const int installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
        (void)installed;
        count_ = 0;
        counting_ = true;
    }
    static long long stop() {
        counting_ = false;
        return count_;
    }

private:
    static void on_malloc(const volatile void*, std::size_t) {
        if (counting_) ++count_;
    }
    static void on_free(const volatile void*) {}

    static inline std::atomic<bool> counting_{false};
    static inline std::atomic<long long> count_{0};
};
#endif

// The memory filled to its bound and past it, from one address and from an address for each
// text (the worst case of its index of addresses): it takes no more than the bytes its bound
// states, and its entries come in a few large blocks, not each in an allocation of its own among
// the texts' (counted where the sanitizers' hooks tell every allocation: a few hundred at most
// for the whole bound, where one for each entry would be 131,072).
TEST(ReceivedTextsMemory, FillsItsBoundWithinTheBytesItStates) {
    struct Case {
        const char* what;
        bool address_each;
        std::size_t bytes_per_entry;
    };
    const Case cases[] = {
        {"one address", false, storage::received_text_bytes},
        {"an address for each text", true, storage::received_text_bytes_at_most},
    };
    constexpr std::size_t bound = storage::received_texts_bound;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<storage::ReceivedText> texts;
        std::vector<asio::ip::address> from;
        for (std::size_t n = 0; n < bound + bound / 4; ++n) {
            texts.push_back(
                storage::received_text_of(incoming(8, static_cast<std::int64_t>(n), 64)));
            asio::ip::address_v6::bytes_type bytes{0xfd};
            for (std::size_t k = 0; k < 4; ++k)
                bytes[15 - k] = static_cast<std::uint8_t>(n >> (8 * k));
            from.push_back(c.address_each ? asio::ip::address(asio::ip::make_address_v6(bytes))
                                          : flooder);
        }
        const long long heap_before = test_support::heap_in_use();
#if defined(TAVIRIN_SANITIZED_HEAP)
        Allocations::start();
#endif
        {
            storage::ReceivedTexts memory;
            for (std::size_t n = 0; n < texts.size(); ++n) memory.add(texts[n], from[n]);
            ASSERT_EQ(memory.size(), bound);
            EXPECT_TRUE(memory.contains(texts.back()));
            EXPECT_FALSE(memory.contains(texts.front()));
            const long long held = test_support::heap_in_use() - heap_before;
            // With what the allocator adds of its own: a page to each block it maps.
            const std::size_t stated = bound * c.bytes_per_entry;
            EXPECT_LE(held, static_cast<long long>(stated + stated / 32))
                << held / static_cast<long long>(bound) << " bytes per entry";
        }
#if defined(TAVIRIN_SANITIZED_HEAP)
        EXPECT_LT(Allocations::stop(), static_cast<long long>(bound / 256));
#endif
    }
}

}  // namespace
}  // namespace tavirin
