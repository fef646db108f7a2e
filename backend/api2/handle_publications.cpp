// The handlers of the two publications: ClosePub and SetNamePub. Neither answers; the id of a
// publication is of no use.
#include <string>

#include "api2/handler_support.hpp"
#include "api2/handlers.hpp"
#include "api2/log.hpp"
#include "api2/on_exit.hpp"
#include "core/storage.hpp"

namespace tavirin::api2 {

asio::awaitable<void> handle_close_pub(DeviceId device, MsgInbox incoming) {
    const std::string who = device_id_text(device);
    OnExit on_exit([&] { log().trace("[handle_close_pub][{}] terminating", who); });
    for (;;) {
        auto received = co_await incoming.recv();
        if (!received) {
            log().error("[handle_close_pub][{}] {}", who, receive_error_debug(received));
            if (received.closed()) co_return;
            continue;
        }
        log().debug("received close_pub");
    }
}

asio::awaitable<void> handle_set_name_pub(DeviceId device, std::weak_ptr<Storage> storage,
                                          MsgInbox incoming) {
    const std::string who = device_id_text(device);
    OnExit on_exit([&] { log().trace("[handle_set_name_pub][{}] terminating", who); });
    for (;;) {
        auto received = co_await incoming.recv();
        if (!received) {
            log().error("[handle_set_name_pub][{}] {}", who, receive_error_debug(received));
            if (received.closed()) co_return;
            continue;
        }
        // Only the device whose connection carried the name is renamed; the name is taken as
        // it comes, empty included.
        if (auto store = storage.lock()) {
            store->rename_device(device, std::move(*received->mutable_set_name_pub()));
        }
    }
}

}  // namespace tavirin::api2
