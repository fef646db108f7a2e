#pragma once
// The last word of an attempt and the end of its transport: the two travel apart, the word over
// the control connection and the end (a reset when bytes were left unread) over the transport,
// and the sender hears whichever comes first. A receive that gives up (its place went to another
// device's offer, or no byte came in time) ends as a pause that goes on by itself, while a
// transport that broke for its own reason is an error for the user to see: a sender that took
// the end first would keep the error and wait for a click. So each side makes room for the word:
// - the receiver that gives up keeps the transport open until the sender has taken its word
//   (the Cancel's frame is acknowledged), for a short while at most;
// - the sender whose transport broke waits a short while for the receiver's word before it
//   keeps the transport's error: a Cancel then ends the attempt as a pause, a RecvFail with the
//   receiver's reason, and only silence leaves the transport's error. The user's Pause ends the
//   wait at once, as that pause, without an error.

#include <asio/awaitable.hpp>
#include <chrono>
#include <optional>

#include "api2/write_progress.hpp"

namespace tavirin::transfer {

// How long a receive that gives up keeps its transport open for the sender to take its Cancel
// first: a control frame crosses a LAN in milliseconds, the place the receive held may be
// another offer's meanwhile, and a sender that went silent may never take the word.
inline constexpr std::chrono::seconds word_before_close_wait{2};

// How long a send whose transport broke waits for the receiver's word: the word was sent about
// when the transport ended, and may wait behind the receiver's other frames on its control
// connection. A transport broken for its own reason shows its error this much later.
inline constexpr std::chrono::seconds word_after_break_wait{10};

// Ends once the peer has taken the whole `frame` (its last byte acknowledged), or after `limit`;
// at once where the link cannot tell (no frame watched).
asio::awaitable<void> until_frame_taken(const std::optional<api2::WriteProgress::Watch>& frame,
                                        std::chrono::steady_clock::duration limit);

}  // namespace tavirin::transfer
