/*
 * Carries a changed own name outward: a loop waits on the name subscription, copies the value,
 * calls Hello on the peers over new connections, then publishes the name on the device records. A
 * whole round of calls finishes before the loop looks for the next change.
 */
#include "process/name_announcement.hpp"

#include <utility>

#include "api.pb.h"
#include "api2/api2.hpp"
#include "async/runtime.hpp"
#include "async/task_group.hpp"
#include "net/log.hpp"
#include "process/log_target.hpp"
#include "process/tasks.hpp"
#include "service/api/api_client.hpp"
#include "service/api/wire_ids.hpp"

namespace tavirin::process {
namespace {

// The arguments are taken by value so the coroutine frame owns them while the call is suspended.
asio::awaitable<void> hello_with_name(asio::ip::address ip, std::uint16_t port, std::string name,
                                      std::shared_ptr<Storage> storage) {
    auto client = co_await service::api::ApiClient::connect(
        ip, port, std::chrono::duration_cast<std::chrono::milliseconds>(name_connect_limit));
    if (!client) co_return;
    const auto own = storage->own_id();
    if (!own) co_return;
    ::api::HelloReq request;
    request.set_name(std::move(name));
    *request.mutable_id() = service::api::id_to_proto(*own);
    // The deadline is absolute and set only after connecting, so one peer can take about 3 s to
    // connect plus 5 s to answer, 8 s in all.
    auto reply = co_await client->hello(std::move(request),
                                        std::chrono::system_clock::now() + name_answer_limit);
    (void)reply;
}

// Writes the end line when a task that has run ends: by itself, aborted or unwound.
class EndLine {
public:
    // Deleting the copy constructor suppresses the implicit default one, so it is asked for here.
    EndLine() = default;
    EndLine(const EndLine&) = delete;
    EndLine& operator=(const EndLine&) = delete;
    ~EndLine() { TAVIRIN_LOG(trace, process_log_target, "terminating notify_name_change"); }
};

}  // namespace

asio::awaitable<void> notify_peers_of_name(std::vector<Peer> peers, std::string name,
                                           std::shared_ptr<Storage> storage, std::uint16_t port) {
    async::TaskGroup calls(async::Handle::current(), max_name_calls);
    for (const Peer& peer : peers) {
        co_await calls.spawn(hello_with_name(peer.ip, port, name, storage));
    }
    co_await calls.join();
}

asio::awaitable<void> notify_name_change_on(std::shared_ptr<Storage> storage, std::uint16_t port) {
    const EndLine end_line;
    auto names = storage->subscribe_name();
    for (;;) {
        const bool more = co_await names.changed();
        if (!more) co_return;
        std::string name;
        {
            // The borrow ends with this block, so its read guard is not held across the calls
            // below, which can take seconds.
            auto ref = names.borrow_and_update();
            name = *ref;
        }
        co_await notify_peers_of_name(storage_peers_snapshot(*storage), name, storage, port);
        // Runs only after the calls have been joined, so a silent peer delays it until that peer's
        // limits pass.
        for (const auto& record : storage_devices_for_notify(*storage)) record->publish_name(name);
    }
}

asio::awaitable<void> notify_name_change(std::shared_ptr<Storage> storage) {
    return notify_name_change_on(std::move(storage), peer_port);
}

}  // namespace tavirin::process
