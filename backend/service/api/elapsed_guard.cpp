/*
 * Measures the steady-clock time between a guard's construction and its destruction and traces it
 * in a fitting unit.
 */
#include "service/api/elapsed_guard.hpp"

#include <fmt/format.h>

#include "net/log.hpp"

namespace tavirin::service::api {

// Only the pointer to the target is kept, so its text must outlive the guard.
ElapsedGuard::ElapsedGuard(const char* target, std::string label)
    : target_(target), label_(std::move(label)), start_(std::chrono::steady_clock::now()) {}

ElapsedGuard::~ElapsedGuard() {
    net::logger(target_)->trace("[{}] elapsed {}", label_,
                                duration_text(std::chrono::steady_clock::now() - start_));
}

std::string duration_text(std::chrono::nanoseconds elapsed) {
    // A double keeps the fraction: 1500000 ns gives "1.5ms", while 999 ns stays below each bound
    // and is printed whole.
    const auto ns = static_cast<double>(elapsed.count());
    if (ns >= 1e9) return fmt::format("{}s", ns / 1e9);
    if (ns >= 1e6) return fmt::format("{}ms", ns / 1e6);
    if (ns >= 1e3) return fmt::format("{}µs", ns / 1e3);
    return fmt::format("{}ns", elapsed.count());
}

}  // namespace tavirin::service::api
