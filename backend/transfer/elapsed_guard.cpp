/*
 * Measures the lifetime of a scope and writes it to the trace log from the destructor, with the
 * duration put in a readable unit.
 */
#include "transfer/elapsed_guard.hpp"

#include <fmt/format.h>

#include "net/log.hpp"

namespace tavirin::transfer {

ElapsedGuard::ElapsedGuard(std::string label)
    : label_(std::move(label)), start_(std::chrono::steady_clock::now()) {}

ElapsedGuard::~ElapsedGuard() {
    auto log = net::logger("tavirin");
    // Checked first so that nothing is formatted when trace is off.
    if (!log->should_log(spdlog::level::trace)) return;
    log->trace("[{}] elapsed {}", label_,
               debug_duration(std::chrono::steady_clock::now() - start_));
}

std::string debug_duration(std::chrono::nanoseconds duration) {
    // A negative duration counts as zero and gives "0ns".
    const std::uint64_t ns =
        duration.count() < 0 ? 0 : static_cast<std::uint64_t>(duration.count());
    // The whole part in the largest unit that is at least 1, the rest as a trimmed fraction.
    auto form = [](std::uint64_t whole, std::uint64_t frac, int digits, const char* unit) {
        std::string out = std::to_string(whole);
        if (frac != 0) {
            // The padding keeps the place of each digit: 1'050'000 ns leaves the rest 50'000,
            // padded to "050000" and trimmed to "05", so "1.05ms" and not "1.5ms".
            std::string f = fmt::format("{:0{}}", frac, digits);
            while (!f.empty() && f.back() == '0') f.pop_back();
            out += "." + f;
        }
        return out + unit;
    };
    if (ns >= 1'000'000'000) return form(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
    if (ns >= 1'000'000) return form(ns / 1'000'000, ns % 1'000'000, 6, "ms");
    if (ns >= 1'000) return form(ns / 1'000, ns % 1'000, 3, "µs");
    return std::to_string(ns) + "ns";
}

}  // namespace tavirin::transfer
