#pragma once
// A receiver whose one address's share of the texts budget holds one text of 100 bytes, and
// what it answers three texts in a row from that address: the first is taken, the second finds
// the share full for now, and a longer one could never fit even an empty share.

#include <cstddef>
#include <optional>
#include <vector>

#include "core/storage.hpp"
#include "core/ta_error.hpp"
#include "core/text_budget.hpp"

namespace tavirin::test_support {

inline constexpr std::size_t one_small_text = 100 + 2 + text_record_cost;

inline StorageLimits one_small_text_a_share() {
    return StorageLimits{.incoming_texts_budget = 4 * one_small_text,
                         .incoming_texts_share = one_small_text};
}

struct TextRefusal {
    const char* what;
    std::size_t length;
    std::optional<TaError> error;  // none: taken
};

inline std::vector<TextRefusal> text_refusals() {
    return {
        {"within the share", 100, std::nullopt},
        {"past what is left", 100,
         TaError::user_friendly("too many texts at once, send it again later")},
        {"past an empty share", 101,
         TaError::user_friendly("the text is too long for this device to take")},
    };
}

}  // namespace tavirin::test_support
