// Stand-ins for the tasks that are not built yet: each waits for the stop signal. A task's
// real body replaces its line here.
#include "core/storage.hpp"
#include "process/tasks.hpp"

namespace tavirin::process {
namespace {
asio::awaitable<void> idle(std::shared_ptr<Storage> storage) {
    co_await storage->terminate_signal().wait();
}
}  // namespace

asio::awaitable<void> save_config_continuously(std::shared_ptr<Storage> s) { return idle(s); }
asio::awaitable<void> auto_change_current_network(std::shared_ptr<Storage> s) { return idle(s); }
asio::awaitable<void> monitor_network_interfaces(std::shared_ptr<Storage> s) { return idle(s); }
asio::awaitable<void> approve_potential_peers(std::shared_ptr<Storage> s) { return idle(s); }
asio::awaitable<void> device_monitor(std::shared_ptr<Storage> s) { return idle(s); }
asio::awaitable<void> log_incoming_files(std::shared_ptr<Storage> s) { return idle(s); }
asio::awaitable<void> log_outgoing_files(std::shared_ptr<Storage> s) { return idle(s); }

NetworkInterface initial_network_interface(std::vector<NetworkInterface> interfaces) {
    return interfaces.empty() ? NetworkInterface{} : interfaces.front();
}

}  // namespace tavirin::process
