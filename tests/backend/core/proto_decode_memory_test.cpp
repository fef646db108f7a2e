// What a decode costs in memory: undeclared fields are skipped, never stored, so a frame of
// millions of them costs no more than a small multiple of its bytes at its peak.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "api2.pb.h"
#include "core/proto_codec.hpp"
#include "proto/proto_test_util.hpp"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TAVIRIN_HEAP_HOOKS 1
// The sanitizers' allocator calls these on every allocation and release (GCC ships no header
// that declares them).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*,
                                                                             std::size_t),
                                                         void (*free_hook)(const volatile void*));
extern "C" std::size_t __sanitizer_get_allocated_size(const volatile void* p);
#endif

namespace {

using tavirin::test::hex_bytes;

// The heap's growth since start(), and the most it grew at any moment.
class PeakHeap {
public:
    static bool available() {
#if defined(TAVIRIN_HEAP_HOOKS)
        return true;
#else
        return false;
#endif
    }
    static void start() {
#if defined(TAVIRIN_HEAP_HOOKS)
        static const int installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
        (void)installed;
#endif
        now_ = 0;
        peak_ = 0;
        counting_ = true;
    }
    static long long stop() {
        counting_ = false;
        return peak_;
    }

private:
#if defined(TAVIRIN_HEAP_HOOKS)
    static void on_malloc(const volatile void*, std::size_t size) {
        if (!counting_) return;
        const long long after = now_ += static_cast<long long>(size);
        long long peak = peak_;
        while (after > peak && !peak_.compare_exchange_weak(peak, after)) {
        }
    }
    static void on_free(const volatile void* p) {
        if (!counting_ || p == nullptr) return;
        now_ -= static_cast<long long>(__sanitizer_get_allocated_size(p));
    }
#endif
    static inline std::atomic<bool> counting_{false};
    static inline std::atomic<long long> now_{0};
    static inline std::atomic<long long> peak_{0};
};

// An api2 message of just under 16 MiB (the largest frame) whose open_control_req holds nothing
// but `field` repeated: a number ControlReq does not declare, in one of its wire forms.
std::string flood_of_undeclared(const std::string& field) {
    const std::size_t count = 8'388'596;
    std::string bytes = hex_bytes("08 01 1A");
    std::uint64_t len = count * field.size();
    while (len >= 0x80) {
        bytes += static_cast<char>(0x80 | (len & 0x7F));
        len >>= 7;
    }
    bytes += static_cast<char>(len);
    bytes.reserve(bytes.size() + count * field.size());
    for (std::size_t i = 0; i < count; ++i) bytes += field;
    return bytes;
}

TEST(ProtoDecodeMemory, UndeclaredFieldsCostNoMemory) {
    if (!PeakHeap::available()) GTEST_SKIP() << "the heap is measured by the sanitizers' hooks";
    struct Case {
        const char* form;
        std::string field;
    };
    const std::vector<Case> cases = {
        {"empty length-delimited", hex_bytes("1A 00")},
        {"varint", hex_bytes("18 00")},
        {"empty group", hex_bytes("1B 1C")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.form);
        const std::string frame = flood_of_undeclared(c.field);
        ASSERT_EQ(frame.size(), 0xFFFFEFu);
        api2::Msg msg;
        PeakHeap::start();
        auto decoded = tavirin::decode_into(frame, msg);
        const long long peak = PeakHeap::stop();
        ASSERT_TRUE(decoded.ok()) << decoded.error().text();
        EXPECT_EQ(msg.ShortDebugString(), "id: 1 open_control_req { }");
        EXPECT_LE(peak, 2 * static_cast<long long>(frame.size()));
    }
}

}  // namespace
