#pragma once
// The bound on the texts from peers that the device holds at once.

#include <cstddef>

namespace tavirin {

// The bytes of incoming texts held at once: a text stays until 7 s after it reached the
// clipboard, and a host sending texts as fast as the device takes them would otherwise hold the
// device's memory; far above what people send each other in that time. Each text counts the
// bytes it takes in the saved user data (escapes and all, json_string_size), so that the saved
// file, made whole in memory at each save, stays within the budget too.
inline constexpr std::size_t incoming_texts_budget = std::size_t{64} << 20;
// What the texts from one address may hold of that budget: a host that keeps sending as fast
// as the device takes its texts fills its share only, and a short text from any other host
// still finds room.
inline constexpr std::size_t incoming_texts_share = incoming_texts_budget / 4;
// What each incoming text counts against that budget beside its bytes (its record in the map,
// in the published list and in its readers' copies), so that empty texts are bounded too.
inline constexpr std::size_t text_record_cost = 512;
// The answer to a text refused because the budget is spent.
inline constexpr const char* texts_full_text = "too many texts at once, send it again later";

}  // namespace tavirin
