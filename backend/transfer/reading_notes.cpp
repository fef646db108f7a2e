/*
 * Pairs a sender that publishes notes beside the hashing with a receiver that filters them into an
 * inbox and drains it when polled.
 */
#include "transfer/reading_notes.hpp"

#include <utility>

#include "async/select.hpp"
#include "core/hash_from_start.hpp"
#include "transfer/task_message.hpp"

namespace tavirin::transfer {

asio::awaitable<void> send_reading_notes(PeerLink& link, TransferId task_id,
                                         std::chrono::steady_clock::duration every) {
    for (;;) {
        // The sleep comes first, so hashing that ends within one interval sends no note.
        co_await async::sleep(every);
        link.publish(task_envelope(task_id, reading_note_msg()));
    }
}

asio::awaitable<Result<std::uint64_t>> hash_while_noting(
    AsyncFile& file, const std::shared_ptr<StreamHash>& hash, std::uint64_t limit,
    std::function<bool()> go_on, PeerLink& link, TransferId task_id,
    std::chrono::steady_clock::duration every) {
    auto hashing = hash_from_start(file, hash, limit, std::move(go_on));
    auto noting = send_reading_notes(link, task_id, every);
    // The noting loop has no exit of its own, so the hashing is what completes the select and
    // index 0 holds its result.
    auto outcome = co_await async::select(std::move(hashing), std::move(noting));
    co_return std::move(std::get<0>(outcome));
}

ReadingNotes::ReadingNotes(PeerLink& link, TransferId task_id, std::uint64_t bytes)
    : inbox_(link.subscribe(
          [task_id](const ::api2::Msg& msg) { return is_reading_note_of(msg, task_id); })),
      count_(bytes > 0) {}

bool ReadingNotes::heard() {
    bool any = false;
    // Empties the inbox, so several queued notes count as one sign of life and none is left for
    // the next look.
    for (;;) {
        auto note = inbox_.try_recv();
        if (note.ok() || note.lagged()) {
            any = true;
            continue;
        }
        return any && count_;
    }
}

}  // namespace tavirin::transfer
