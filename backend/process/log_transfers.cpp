// The transfer lists in the log, whole, after each change: for diagnosis only, so nothing is
// read or formatted unless trace lines are written.
#include "core/records_debug.hpp"
#include "core/storage.hpp"
#include "net/log.hpp"
#include "process/log_target.hpp"
#include "process/tasks.hpp"

namespace tavirin::process {
namespace {

template <class List>
asio::awaitable<void> log_list(typename async::Watch<List>::Receiver list, const char* prefix) {
    auto log = net::logger(process_log_target);
    for (;;) {
        if (log->should_log(spdlog::level::trace)) {
            // Held while the line is written, so the line shows one published list.
            auto ref = list.borrow_and_update();
            log->trace("[{}] {}", prefix, debug_string(*ref));
        } else {
            list.mark_unchanged();
        }
        bool more = co_await list.changed();
        if (!more) co_return;
    }
}

}  // namespace

asio::awaitable<void> log_incoming_files(std::shared_ptr<Storage> storage) {
    co_await log_list<IncomingList>(storage->subscribe_incoming(), "log_incoming_files");
}

asio::awaitable<void> log_outgoing_files(std::shared_ptr<Storage> storage) {
    co_await log_list<OutgoingList>(storage->subscribe_outgoing(), "log_outgoing_files");
}

}  // namespace tavirin::process
