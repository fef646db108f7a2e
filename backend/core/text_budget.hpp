#pragma once
// The bound on the texts from peers that the device holds at once.

#include <cstddef>

#include "text_limit.hpp"

namespace tavirin {

// What each incoming text counts against that budget beside its bytes (its record in the map,
// in the published list and in its readers' copies), so that empty texts are bounded too.
inline constexpr std::size_t text_record_cost = 512;
// The most that one text a sender may send counts: each byte as the saved file holds it, a
// control character as \u00xx (6 bytes, the longest form of any byte), the quotes and its
// record.
inline constexpr std::size_t max_incoming_text_cost = 6 * max_text_bytes + 2 + text_record_cost;
// What the texts from one address may hold of the budget below: a host that keeps sending as
// fast as the device takes its texts fills its share only, and a short text from any other host
// still finds room. Every text a sender may send fits into an empty share, however it is
// written.
inline constexpr std::size_t incoming_texts_share = std::size_t{97} << 20;
static_assert(incoming_texts_share >= max_incoming_text_cost);
// The bytes of incoming texts held at once: a text stays until 7 s after it reached the
// clipboard, and a host sending texts as fast as the device takes them would otherwise hold the
// device's memory. Each text counts the bytes it takes in the saved user data (escapes and all,
// json_string_size), so that the saved file, made whole in memory at each save, stays within
// the budget too. Four shares: four of the costliest texts at once, from four hosts.
inline constexpr std::size_t incoming_texts_budget = 4 * incoming_texts_share;
// The answer to a text refused because the budget is spent: it fits once texts held went.
inline constexpr const char* texts_full_text = "too many texts at once, send it again later";
// The answer to a text that costs more than an empty store takes: sent again, it is refused
// again.
inline constexpr const char* text_never_fits_text = "the text is too long for this device to take";

}  // namespace tavirin
