#pragma once
// The longest text one device sends another, shared by both halves: the window refuses a longer
// one before anything is sent, and the control service takes a SendText up to it.

#include <cstddef>

namespace tavirin {

// Bytes of UTF-8. A text travels to its peer in one framed message of at most 16 MiB; what the
// request adds around the text (its id, its kind, its time, two lengths) takes at most 40 bytes.
inline constexpr std::size_t max_text_bytes = 16 * 1024 * 1024 - 64;

// Room a control request needs beyond its text: the device id and the field headers.
inline constexpr std::size_t max_text_request_overhead = 1024;

}  // namespace tavirin
