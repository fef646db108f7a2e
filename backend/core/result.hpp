/*
 * Carries a call's outcome in one object, to be tested with ok() before value() or error() is
 * read. The implicit constructors let a function return either side directly. The void form keeps
 * only the error.
 */
#pragma once
// Result<T>: a value or a TaError. Errors are values across module boundaries.
// A reader with an error of its own (the user-data reader) names it as the second argument.

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/ta_error.hpp"

namespace tavirin {

template <class T, class E = TaError>
class [[nodiscard]] Result {
public:
    // Built by position, so index 0 means success even where T converts to E.
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & {
        assert(ok());
        return std::get<0>(v_);
    }
    const T& value() const& {
        assert(ok());
        return std::get<0>(v_);
    }
    // Refers into this Result, which must outlive the use; ok() stays true after the move.
    T&& value() && {
        assert(ok());
        return std::get<0>(std::move(v_));
    }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    // Inside the method *this is an lvalue, so the move is needed to pick the rvalue value().
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const E& error() const& {
        assert(!ok());
        return std::get<1>(v_);
    }
    E&& error() && {
        assert(!ok());
        return std::get<1>(std::move(v_));
    }

private:
    std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
public:
    // Success: error_ starts empty.
    Result() = default;
    Result(E error) : error_(std::move(error)) {}

    bool ok() const { return !error_.has_value(); }
    explicit operator bool() const { return ok(); }
    const E& error() const& {
        assert(!ok());
        return *error_;
    }
    E&& error() && {
        assert(!ok());
        return std::move(*error_);
    }

private:
    // Moving the error out leaves this engaged, so ok() stays false.
    std::optional<E> error_;
};

}  // namespace tavirin
