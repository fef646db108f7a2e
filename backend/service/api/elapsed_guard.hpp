#pragma once
// ElapsedGuard: traces how long a labelled step took, when the step ends in whatever way.

#include <chrono>
#include <string>

namespace tavirin::service::api {

class ElapsedGuard {
public:
    ElapsedGuard(const char* target, std::string label);
    ~ElapsedGuard();
    ElapsedGuard(const ElapsedGuard&) = delete;
    ElapsedGuard& operator=(const ElapsedGuard&) = delete;

private:
    const char* target_;
    std::string label_;
    std::chrono::steady_clock::time_point start_;
};

// A duration as "1.5s", "12.25ms", "3µs" or "7ns".
std::string duration_text(std::chrono::nanoseconds elapsed);

}  // namespace tavirin::service::api
