#pragma once
// Runs a function on every way out of a scope; a failure inside it is logged, never thrown.

#include <spdlog/spdlog.h>

#include <exception>
#include <functional>
#include <utility>

namespace tavirin::ui {

class ScopeExit {
public:
    explicit ScopeExit(std::function<void()> fn) : fn_(std::move(fn)) {}
    ~ScopeExit() {
        try {
            fn_();
        } catch (const std::exception& e) {
            spdlog::error("exception durring scope exit: {}", e.what());
        } catch (...) {
            spdlog::error("exception durring scope exit");
        }
    }
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;

private:
    std::function<void()> fn_;
};

}  // namespace tavirin::ui
