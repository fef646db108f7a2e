#pragma once
// Reading notes: before the rest of a resumed file moves, each side reads the bytes the receiver
// already has, to hash them, and a slow disk may take far longer for that than the other side
// waits to hear from it. Meanwhile the reading side sends a task message without a case now and
// then (reading_note_msg), which the waiting side counts as its life for as long as the notes
// keep coming, however slowly those bytes are read (ReadingNotes). A peer that does not know it
// drops it unread. A receive held open so holds its place only until another address has waited
// a turn for it (OpenReceives).

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "core/os_file.hpp"
#include "core/result.hpp"
#include "core/stream_hash.hpp"
#include "transfer/peer_link.hpp"
#include "transfer/transfer_id.hpp"

namespace tavirin::transfer {

// Sends a reading note of `task_id` every `every`; never returns.
asio::awaitable<void> send_reading_notes(PeerLink& link, TransferId task_id,
                                         std::chrono::steady_clock::duration every);

// hash_from_start over the receiver's bytes (the first `limit` of `file`), sending reading notes
// of `task_id` every `every` while it reads.
asio::awaitable<Result<std::uint64_t>> hash_while_noting(AsyncFile& file,
                                                         const std::shared_ptr<StreamHash>& hash,
                                                         std::uint64_t limit,
                                                         std::function<bool()> go_on,
                                                         PeerLink& link, TransferId task_id,
                                                         std::chrono::steady_clock::duration every);

// The peer's reading notes of one task while it reads `bytes`, from now on: each counts as its
// life. None count for no bytes: there is nothing to read.
class ReadingNotes {
public:
    ReadingNotes(PeerLink& link, TransferId task_id, std::uint64_t bytes);

    // Whether a note that counts came since the last look (also one the inbox had no room for).
    bool heard();

private:
    MsgInbox inbox_;
    bool count_;
};

}  // namespace tavirin::transfer
