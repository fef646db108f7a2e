// Storage: the transport connections waiting for their transfer task.
#include "core/storage.hpp"

namespace tavirin {

asio::awaitable<void> Storage::put_transport(DeviceId device, TransportId transport,
                                             Stream stream) {
    co_await transports_.put(device, transport, std::move(stream));
}

asio::awaitable<Stream> Storage::take_transport(DeviceId device, TransportId transport) {
    co_return co_await transports_.take(device, transport);
}

}  // namespace tavirin
