#pragma once
// OnExit: runs a step when the scope ends, also when a task's body unwinds on abort. The exit
// lines of the motors and handlers rest on it.

#include <utility>

namespace tavirin::api2 {

template <class F>
class [[nodiscard]] OnExit {
public:
    explicit OnExit(F step) : step_(std::move(step)) {}
    OnExit(const OnExit&) = delete;
    OnExit& operator=(const OnExit&) = delete;
    ~OnExit() { step_(); }

private:
    F step_;
};

}  // namespace tavirin::api2
