/*
 * Reads the steady clock on construction and logs the difference on destruction, so leaving the
 * scope is what ends the measurement; duration_text renders it for the log line.
 */
#include "net/elapsed_guard.hpp"

#include <fmt/format.h>

#include "net/log.hpp"

namespace tavirin::net {

ElapsedGuard::ElapsedGuard(const char* label)
    : label_(label), start_(std::chrono::steady_clock::now()) {}

ElapsedGuard::~ElapsedGuard() {
    auto log = logger(elapsed_log_target);
    // Checked before the call below, so that no duration text is built when trace is off.
    if (!log->should_log(spdlog::level::trace)) return;
    log->trace("[{}] elapsed {}", label_, duration_text(std::chrono::steady_clock::now() - start_));
}

std::string duration_text(std::chrono::nanoseconds elapsed) {
    struct Unit {
        std::int64_t ns;
        int digits;  // of the rest
        const char* name;
    };
    static constexpr Unit units[] = {
        {1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "\u00b5s"}};
    // A negative duration cannot come from a steady clock; show it as none.
    const std::int64_t ns = std::max<std::int64_t>(elapsed.count(), 0);
    for (const Unit& unit : units) {
        if (ns < unit.ns) continue;
        const std::int64_t rest = ns % unit.ns;
        if (rest == 0) return fmt::format("{}{}", ns / unit.ns, unit.name);
        // Padded to the unit's digits so that leading zeros keep their place: 1050000 ns leaves a
        // rest of 50000, becomes "050000" and prints as 1.05ms.
        std::string fraction = fmt::format("{:0{}}", rest, unit.digits);
        fraction.erase(fraction.find_last_not_of('0') + 1);
        return fmt::format("{}.{}{}", ns / unit.ns, fraction, unit.name);
    }
    return fmt::format("{}ns", ns);
}

}  // namespace tavirin::net
