// Publishing allocates nothing beyond what assigning the value allocates: counted with a global
// operator new that tallies per thread. The replacement goes to malloc, so the sanitizers still
// watch every block; only AddressSanitizer's new-versus-free pairing check must be off, because
// the system's gRPC libraries keep their own binding of operator new. Under ThreadSanitizer the
// count is not taken: the replacement would put our frames above every allocation that gRPC's
// uninstrumented threads hand to each other.

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

#include "async/broadcast.hpp"
#include "async/watch.hpp"

#if !defined(__SANITIZE_THREAD__)
#define TAVIRIN_COUNT_ALLOCATIONS 1

namespace {
thread_local long allocations = 0;
}

#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __asan_default_options() {
    return "alloc_dealloc_mismatch=0";
}
#endif

void* operator new(std::size_t size) {
    ++allocations;
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
#endif

namespace tavirin::async {
namespace {

#if defined(TAVIRIN_COUNT_ALLOCATIONS)
template <class F>
long allocations_of(F&& f) {
    long before = allocations;
    f();
    return allocations - before;
}

TEST(Publish, AllocatesNothingBeyondTheValue) {
    Watch<int> watch(0);
    auto wrx = watch.subscribe();
    Broadcast<std::string> broadcast(4);
    auto brx = broadcast.subscribe();
    EXPECT_EQ(allocations_of([&] {
                  for (int i = 0; i < 100; ++i) {
                      watch.send_replace(i);
                      watch.send(i);
                      watch.send_if_modified([i](int& v) {
                          v = i + 1;
                          return true;
                      });
                      broadcast.send("short");  // fits the string's own buffer; the ring wraps
                  }
              }),
              0);
    EXPECT_TRUE(wrx.has_changed());
    EXPECT_TRUE(brx.try_recv().lagged());
}
#endif

}  // namespace
}  // namespace tavirin::async
