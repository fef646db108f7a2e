#pragma once
// ElapsedGuard: traces how long a labelled piece of work took, however the work ends (done,
// failed, cancelled at a suspension point, unwound), as "[file_hash] elapsed 1.5ms" under the
// target "tavirin". Nothing is measured or written unless that target writes trace lines.

#include <chrono>
#include <string>

namespace tavirin::net {

inline constexpr const char* elapsed_log_target = "tavirin";

class ElapsedGuard {
public:
    // `label` is static text ("file_hash"); it is not copied.
    explicit ElapsedGuard(const char* label);
    ~ElapsedGuard();
    ElapsedGuard(const ElapsedGuard&) = delete;
    ElapsedGuard& operator=(const ElapsedGuard&) = delete;

private:
    const char* label_;
    std::chrono::steady_clock::time_point start_;
};

// A duration in the largest of s, ms, µs and ns in which it is at least 1, with every
// significant digit of the rest: "2s", "1.5s", "12.345678ms", "3µs", "999ns", "0ns".
std::string duration_text(std::chrono::nanoseconds elapsed);

}  // namespace tavirin::net
