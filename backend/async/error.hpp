#pragma once
// Errors of the toolkit itself, and IoResult: a value or an I/O-style error code.

#include <cassert>
#include <exception>
#include <optional>
#include <system_error>
#include <utility>

namespace tavirin::async {

enum class Errc {
    // A blocking job that threw, or that the runtime dropped before it ran.
    background_task_failed = 1,
    // A task that was aborted (or refused by a runtime that is shutting down).
    task_cancelled = 2,
};

const std::error_category& error_category();
std::error_code make_error_code(Errc e);

// True for the error codes of an aborted wait (asio's operation_aborted).
bool is_aborted(const std::error_code& ec);

// True for an exception that only says "cancelled": a system_error of an aborted wait, or
// Asio's multiple_exceptions (two branches of `||` or a parallel group that both threw) whose
// first exception is one. Asio keeps only the first of them.
bool is_cancellation(const std::exception_ptr& error);

template <class T>
class [[nodiscard]] IoResult {
public:
    IoResult(T value) : value_(std::move(value)) {}
    IoResult(std::error_code error) : error_(error) { assert(error); }

    bool ok() const { return value_.has_value(); }
    explicit operator bool() const { return ok(); }
    T& value() & { return *value_; }
    const T& value() const& { return *value_; }
    T&& value() && { return std::move(*value_); }
    T& operator*() & { return *value_; }
    T&& operator*() && { return std::move(*value_); }
    T* operator->() { return &*value_; }
    const std::error_code& error() const { return error_; }

private:
    std::optional<T> value_;
    std::error_code error_;
};

template <>
class [[nodiscard]] IoResult<void> {
public:
    IoResult() = default;
    IoResult(std::error_code error) : error_(error) {}

    bool ok() const { return !error_; }
    explicit operator bool() const { return ok(); }
    const std::error_code& error() const { return error_; }

private:
    std::error_code error_;
};

}  // namespace tavirin::async

template <>
struct std::is_error_code_enum<tavirin::async::Errc> : std::true_type {};
