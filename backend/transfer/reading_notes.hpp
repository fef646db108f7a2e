#pragma once
// Reading notes: before the rest of a resumed file moves, each side reads the bytes the receiver
// already has, to hash them, and a slow disk may take far longer for that than the other side
// waits to hear from it. Meanwhile the reading side sends a task message without a case now and
// then (reading_note_msg), which the waiting side counts as its life. A peer that does not know
// it drops it unread.

#include <asio/awaitable.hpp>
#include <chrono>

#include "transfer/peer_link.hpp"
#include "transfer/transfer_id.hpp"

namespace tavirin::transfer {

// Sends a reading note of `task_id` every `every`; never returns.
asio::awaitable<void> send_reading_notes(PeerLink& link, TransferId task_id,
                                         std::chrono::steady_clock::duration every);

// An inbox of the peer's reading notes of `task_id`, from now on.
MsgInbox subscribe_reading_notes(PeerLink& link, TransferId task_id);

// Whether a note came since the last look (also one the inbox had no room for).
bool noted(MsgInbox& notes);

}  // namespace tavirin::transfer
