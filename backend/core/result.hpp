#pragma once
// Result<T>: a value or a TaError. Errors are values across module boundaries.

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/ta_error.hpp"

namespace tavirin {

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(TaError error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { assert(ok()); return std::get<0>(v_); }
    const T& value() const& { assert(ok()); return std::get<0>(v_); }
    T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const TaError& error() const& { assert(!ok()); return std::get<1>(v_); }
    TaError&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

private:
    std::variant<T, TaError> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(TaError error) : error_(std::move(error)), failed_(true) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const TaError& error() const& { assert(failed_); return error_; }
    TaError&& error() && { assert(failed_); return std::move(error_); }

private:
    TaError error_{TaError::Kind::Other, {}};
    bool failed_ = false;
};


}  // namespace tavirin
