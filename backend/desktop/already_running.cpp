#include "desktop/already_running.hpp"

#include <unistd.h>

#include <asio/ip/tcp.hpp>

#include "desktop/desktop_os.hpp"
#include "desktop/instance_lock.hpp"
#include "service/cli/socket_owner.hpp"

namespace tavirin::desktop {

bool own_instance_runs(std::uint16_t control_port, const std::filesystem::path& data_folder) {
    const asio::ip::tcp::endpoint control(asio::ip::address_v4::loopback(), control_port);
    // A port held by anyone else is named as it is, whoever holds the folder.
    const auto owner = service::cli::tcp_listener_owner(control);
    if (!owner || *owner != ::geteuid()) return false;
    return held_by_own_process(data_folder / data_dir_lock_file);
}

}  // namespace tavirin::desktop
