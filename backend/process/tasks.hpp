#pragma once
// The long-running tasks that back-end start-up spawns, in start order. Each gets its own
// Storage handle and runs until it is aborted at shutdown (or ends by itself where its
// description says so).

#include <asio/awaitable.hpp>
#include <memory>
#include <vector>

#include "core/network_interface.hpp"

namespace tavirin {
class Storage;
}

namespace tavirin::process {

asio::awaitable<void> save_config_continuously(std::shared_ptr<Storage> storage);
asio::awaitable<void> notify_name_change(std::shared_ptr<Storage> storage);
asio::awaitable<void> auto_remove_completed_outgoing_files(std::shared_ptr<Storage> storage);
asio::awaitable<void> auto_remove_completed_incoming_files(std::shared_ptr<Storage> storage);
asio::awaitable<void> auto_remove_completed_text_messages(std::shared_ptr<Storage> storage);
asio::awaitable<void> auto_change_current_network(std::shared_ptr<Storage> storage);
asio::awaitable<void> monitor_network_interfaces(std::shared_ptr<Storage> storage);
asio::awaitable<void> prevent_screen_lock(std::shared_ptr<Storage> storage);
asio::awaitable<void> copy_messages(std::shared_ptr<Storage> storage);
asio::awaitable<void> approve_potential_peers(std::shared_ptr<Storage> storage);
asio::awaitable<void> device_monitor(std::shared_ptr<Storage> storage);
asio::awaitable<void> transfer_outgoing_files(std::shared_ptr<Storage> storage);
asio::awaitable<void> transfer_incoming_files(std::shared_ptr<Storage> storage);
asio::awaitable<void> log_incoming_files(std::shared_ptr<Storage> storage);
asio::awaitable<void> log_outgoing_files(std::shared_ptr<Storage> storage);
asio::awaitable<void> deliver_text_messages(std::shared_ptr<Storage> storage);

// The interface a fresh start selects from the machine's list.
NetworkInterface initial_network_interface(std::vector<NetworkInterface> interfaces);

}  // namespace tavirin::process
