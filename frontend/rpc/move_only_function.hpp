#pragma once
// A copyable wrapper for a callable that can only be moved (one that owns a gRPC reader, say):
// the callable lives on the heap and every copy shares it.

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace tavirin::rpc {

template <class R>
class MoveOnlyFunction {
public:
    MoveOnlyFunction() = default;

    template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, MoveOnlyFunction>>>
    MoveOnlyFunction(F&& f) {
        auto shared = std::make_shared<std::decay_t<F>>(std::forward<F>(f));
        fn_ = [shared] { return (*shared)(); };
    }

    R operator()() const { return fn_(); }
    explicit operator bool() const { return static_cast<bool>(fn_); }

private:
    std::function<R()> fn_;
};

}  // namespace tavirin::rpc
