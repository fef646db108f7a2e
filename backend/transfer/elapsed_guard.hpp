#pragma once
// ElapsedGuard: logs at TRACE "[label] elapsed 1.234ms" (target "tavirin") when it goes, whether
// the guarded work ended well, failed or was abandoned.

#include <chrono>
#include <string>

namespace tavirin::transfer {

class ElapsedGuard {
public:
    explicit ElapsedGuard(std::string label);
    ~ElapsedGuard();
    ElapsedGuard(const ElapsedGuard&) = delete;
    ElapsedGuard& operator=(const ElapsedGuard&) = delete;

private:
    std::string label_;
    std::chrono::steady_clock::time_point start_;
};

// A duration as debug output shows it: "1.5s", "12.345ms", "7.2µs", "100ns".
std::string debug_duration(std::chrono::nanoseconds duration);

}  // namespace tavirin::transfer
