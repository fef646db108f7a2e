/*
 * Keeps the front end's clipboard function in one atomic pointer that
 * backend_set_copy_to_clipboard replaces; copy_to_clipboard loads it once, so the pointer it tests
 * for null is the one it calls.
 */
#include "desktop/clipboard.hpp"

#include <array>
#include <atomic>
#include <cstring>

#include "core/ta_error.hpp"

namespace tavirin::desktop {
namespace {

std::atomic<tavirin_copy_to_clipboard_fn> registered{nullptr};

// Room for the message of any exception the front end reports.
constexpr std::size_t error_capacity = 1024;

}  // namespace

Result<void> copy_to_clipboard(std::string_view text) {
    auto fn = registered.load();
    if (fn == nullptr) return TaError::other("no clipboard");
    std::array<char, error_capacity> error{};
    if (fn(text.data(), text.size(), error.data(), error.size()) == 0) return {};
    // A reason that filled all 1,024 bytes may lack its NUL; this ends it.
    error.back() = '\0';
    return TaError::other(std::string(error.data(), ::strnlen(error.data(), error.size())));
}

}  // namespace tavirin::desktop

extern "C" void backend_set_copy_to_clipboard(tavirin_copy_to_clipboard_fn fn) {
    tavirin::desktop::registered.store(fn);
}
