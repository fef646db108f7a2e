/*
 * Swaps fake front-end callbacks into the process-wide clipboard hook and checks what
 * copy_to_clipboard reports with no callback, on success, and when the callback returns nonzero
 * and leaves its reason in the buffer.
 */
#include "desktop/clipboard.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace tavirin::desktop {
namespace {

std::string copied;

int fake_copy(const char* text, size_t length, char*, size_t) {
    copied.assign(text, length);
    return 0;
}

int fake_failure(const char*, size_t, char* error, size_t capacity) {
    std::strncpy(error, "std::bad_alloc", capacity);
    return 1;
}

// A front end that fills the whole buffer without a terminator.
int fake_runaway(const char*, size_t, char* error, size_t capacity) {
    std::memset(error, 'x', capacity);
    return 1;
}

TEST(Clipboard, HandsTheTextToTheFrontEnd) {
    backend_set_copy_to_clipboard(nullptr);
    auto none = copy_to_clipboard("hi");
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error(), TaError::other("no clipboard"));

    backend_set_copy_to_clipboard(fake_copy);
    // The explicit length of 10 keeps the embedded NUL and the four bytes after it; a copy that
    // stopped at the NUL would hold only 5 bytes.
    const std::string text("caf\xc3\xa9\0tail", 10);
    EXPECT_TRUE(copy_to_clipboard(text).ok());
    EXPECT_EQ(copied, text);

    backend_set_copy_to_clipboard(fake_failure);
    auto failed = copy_to_clipboard("x");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), TaError::other("std::bad_alloc"));

    backend_set_copy_to_clipboard(fake_runaway);
    auto runaway = copy_to_clipboard("x");
    ASSERT_FALSE(runaway.ok());
    EXPECT_EQ(runaway.error().text(), std::string(1023, 'x'));
    // The hook outlives this test, so the fake must not stay installed.
    backend_set_copy_to_clipboard(nullptr);
}

}  // namespace
}  // namespace tavirin::desktop
