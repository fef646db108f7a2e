#pragma once
// The outcome of one receive from a channel of this folder: a value, Lagged{missed} (values
// were lost to this receiver), Closed, or Empty (a receive that does not wait found nothing).

#include <cstdint>
#include <utility>
#include <variant>

namespace tavirin::async {

struct Lagged {
    std::uint64_t missed;
    friend bool operator==(const Lagged&, const Lagged&) = default;
};
struct Closed {
    friend bool operator==(const Closed&, const Closed&) = default;
};
struct Empty {
    friend bool operator==(const Empty&, const Empty&) = default;
};

template <class T>
class [[nodiscard]] Received {
public:
    Received(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Received(Lagged lagged) : v_(lagged) {}
    Received(Closed closed) : v_(closed) {}
    Received(Empty empty) : v_(empty) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    bool lagged() const { return v_.index() == 1; }
    std::uint64_t missed() const { return lagged() ? std::get<1>(v_).missed : 0; }
    bool closed() const { return v_.index() == 2; }
    bool empty() const { return v_.index() == 3; }

private:
    std::variant<T, Lagged, Closed, Empty> v_;
};

}  // namespace tavirin::async
