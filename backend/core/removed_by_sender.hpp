#pragma once
// A sender asked to send a file again answers "not found" once it holds no transfer of that
// name for this device: its user removed the file. The receiver's record then says so, in words
// its user can act on (only the user removes the record and what came of it), and goes on no
// more by itself.

#include <string>
#include <string_view>

#include "core/ta_error.hpp"

namespace tavirin {

inline constexpr std::string_view removed_by_sender_text = "the sender removed this file";

// Whether the sender's failed answer says that it no longer has the file.
inline bool removed_by_sender(const TaError& answer) {
    return answer == TaError::user_friendly("not found");
}

// The error an incoming record keeps for the sender's failed answer `answer`.
inline TaError as_incoming_error(TaError answer) {
    if (removed_by_sender(answer))
        return TaError::user_friendly(std::string(removed_by_sender_text));
    return answer;
}

}  // namespace tavirin
