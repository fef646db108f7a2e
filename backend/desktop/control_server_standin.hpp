#pragma once
// A stand-in for the control server until it joins this build: it holds 127.0.0.1:port (so
// that a second back end, or another program on the port, stops this one as the real server
// would), waits for the stop signal, and sends on the shutdown broadcast when it ends.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <variant>

#include "async/broadcast.hpp"
#include "desktop/control_port.hpp"

namespace tavirin {
class Storage;
}

namespace tavirin::desktop::standin {

asio::awaitable<void> backend_server(async::Broadcast<std::monostate>& shutdown,
                                     std::shared_ptr<Storage> storage,
                                     std::uint16_t port = control_port);

}  // namespace tavirin::desktop::standin
