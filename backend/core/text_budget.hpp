#pragma once
// The bound on the texts from peers that the device holds at once.

#include <algorithm>
#include <cstddef>
#include <string_view>

#include "core/json_string.hpp"
#include "text_limit.hpp"

namespace tavirin {

// What each incoming text counts against that budget beside its bytes (its record in the map,
// in the published list and in its readers' copies), so that empty texts are bounded too.
inline constexpr std::size_t text_record_cost = 512;
// The control characters a text may hold and still always fit: the saved file writes each as
// \u00xx, 6 bytes, the longest form of any character.
inline constexpr std::size_t control_characters_that_fit = std::size_t{3} << 20;
// The costliest text that must fit into an empty share, as the saved file writes it (quotes
// included) with its record: the longest plain text, or 3 MiB of control characters.
inline constexpr std::size_t costliest_text_that_fits =
    std::max(max_text_bytes, 6 * control_characters_that_fit) + 2 + text_record_cost;
// What the texts from one address may hold of the budget below: a host that keeps sending as
// fast as the device takes its texts fills its share only, and a short text from any other host
// still finds room. The costliest text that must fit, rounded up to whole MiB (19 MiB), and no
// more: a costlier text (more than about 3.2 MiB of control characters) never fits, and is
// refused for good.
inline constexpr std::size_t incoming_texts_share =
    (costliest_text_that_fits + (std::size_t{1} << 20) - 1) & ~((std::size_t{1} << 20) - 1);
// The bytes of incoming texts held at once: a text stays until 7 s after it reached the
// clipboard, and a host sending texts as fast as the device takes them would otherwise hold the
// device's memory. Each text counts the bytes it takes in the saved user data (escapes and all,
// json_string_size), so that every save writes at most the budget in texts from peers. Four
// shares: four of the costliest texts at once, from four hosts.
inline constexpr std::size_t incoming_texts_budget = 4 * incoming_texts_share;

// What a text from a peer costs against the budget: the bytes it takes in the saved file (its
// quotes, and its characters with their escapes: never fewer than its own bytes) and its record.
inline std::size_t incoming_text_cost(std::string_view text) {
    return json_string_size(text) + text_record_cost;
}

// A text weighed as a user can count it: the bytes its characters take in the saved file (each
// line break, carriage return, tab, backspace, form feed, quote and backslash 2, every other
// control character 6, any other character its own UTF-8 bytes), and the most of those that an
// empty share takes. The rest of a text's cost, its quotes and its record, is the cost of an
// empty text. The window refuses a text that does not fit before it sends anything: no device
// of this system would take it.
struct TextWeight {
    std::size_t characters = 0;
    std::size_t most = 0;

    bool fits() const { return characters <= most; }
};

inline TextWeight text_weight(std::string_view text) {
    const std::size_t empty = incoming_text_cost({});
    return {.characters = incoming_text_cost(text) - empty, .most = incoming_texts_share - empty};
}

// The answer to a text refused because the budget is spent: it fits once texts held went.
inline constexpr const char* texts_full_text = "too many texts at once, send it again later";
// The answer to a text that costs more than an empty store takes: sent again, it is refused
// again.
inline constexpr const char* text_never_fits_text = "the text is too long for this device to take";

}  // namespace tavirin
