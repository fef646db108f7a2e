#include "core/storage.hpp"

#include "async/select.hpp"
#include "core/silent_peer_watch.hpp"

namespace tavirin {

Storage::Storage(async::Signal terminate, std::shared_ptr<OsServices> os, StorageLimits limits)
    : terminate_(std::move(terminate)),
      current_interface_(default_loopback_interface()),
      chosen_interface_(default_loopback_interface()),
      current_interface_channel_(default_loopback_interface()),
      interfaces_{default_loopback_interface()},
      interfaces_channel_(NetworkInterfaces{default_loopback_interface()}),
      max_peers_(limits.max_peers),
      incoming_texts_budget_(limits.incoming_texts_budget),
      incoming_texts_share_(limits.incoming_texts_share),
      os_(std::move(os)),
      peer_sockets_(std::make_shared<PeerSockets>()),
      max_known_devices_(limits.max_known_devices) {}

void Storage::set_app_state(bool resumed) {
    app_state_.send_replace(resumed);
}

asio::awaitable<void> Storage::wait_app_state(bool resumed) {
    auto state = app_state_.subscribe();
    co_await state.wait_for([resumed](bool value) { return value == resumed; });
}

void Storage::send_interrupt() {
    interrupt_api_server_.send(Unit{});
}

asio::awaitable<void> Storage::interrupted() {
    // Both are taken when the operation first runs: an interrupt sent before is not seen.
    auto interrupts = interrupt_api_server_.subscribe();
    async::Signal terminate = terminate_;
    auto next_interrupt = [](decltype(interrupts)& rx) -> asio::awaitable<void> {
        // A value, a reported loss and the channel's end all count as the interrupt.
        (void)co_await rx.recv();
    };
    // select, not Asio's `||`: cancelled from outside, `||` would rethrow both branches'
    // cancellations as one multiple_exceptions, which reads as a failure rather than an abort.
    co_await async::select(next_interrupt(interrupts), terminate.wait());
}

// Count and flag change together under one lock: otherwise an end racing a begin could
// leave the flag false while a transfer runs.
ApiTransferGuard Storage::begin_api_transfer() {
    std::lock_guard lock(api_transfer_mutex_);
    ++api_transfer_count_;
    api_transfer_active_.send_replace(true);
    return ApiTransferGuard(this);
}

void Storage::end_api_transfer() {
    std::lock_guard lock(api_transfer_mutex_);
    // Never below zero, whatever a caller does.
    if (api_transfer_count_ != 0) --api_transfer_count_;
    api_transfer_active_.send_replace(api_transfer_count_ != 0);
}

void ApiTransferCount::release(Storage& storage) {
    storage.end_api_transfer();
}

}  // namespace tavirin
