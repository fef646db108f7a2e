#pragma once
// Value<T>: T itself, or std::monostate for void, so that results of any operation can be stored.

#include <type_traits>
#include <variant>

namespace tavirin::async {

template <class T>
using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

}  // namespace tavirin::async
