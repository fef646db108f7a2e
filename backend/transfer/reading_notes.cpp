#include "transfer/reading_notes.hpp"

#include "async/select.hpp"
#include "transfer/task_message.hpp"

namespace tavirin::transfer {

asio::awaitable<void> send_reading_notes(PeerLink& link, TransferId task_id,
                                         std::chrono::steady_clock::duration every) {
    for (;;) {
        co_await async::sleep(every);
        link.publish(task_envelope(task_id, reading_note_msg()));
    }
}

MsgInbox subscribe_reading_notes(PeerLink& link, TransferId task_id) {
    return link.subscribe(
        [task_id](const ::api2::Msg& msg) { return is_reading_note_of(msg, task_id); });
}

bool noted(MsgInbox& notes) {
    bool any = false;
    for (;;) {
        auto note = notes.try_recv();
        if (note.ok() || note.lagged()) {
            any = true;
            continue;
        }
        return any;
    }
}

}  // namespace tavirin::transfer
