#pragma once
// What Storage needs of the api2 layer, which sits above it: making a device's record,
// attaching a greeted control connection to it, and reading a connection's state. The api2
// layer implements it (api2/link.hpp); the back end hands it to Storage at start-up.

#include <asio/ip/address.hpp>
#include <memory>

#include "core/records.hpp"
#include "core/stream.hpp"

namespace tavirin {

// A greeted control connection on its way to its device: both sides of the stream (the read
// buffer may already hold bytes that follow the greeting), the device's address, who dialled
// it, and this device's own address on it.
struct ControlConnection {
    Stream stream;
    asio::ip::address peer;
    DialledBy dialled_by = DialledBy::peer;
    asio::ip::address own{};
};

class Api2Link {
public:
    virtual ~Api2Link() = default;

    // A new record for the device, its handler tasks started.
    virtual std::shared_ptr<api2::Api2> new_record(DeviceId id) = 0;
    // Starts the connection's motors on the record and gives the connection's handle.
    virtual std::shared_ptr<api2::Api2Connection> attach(api2::Api2& record,
                                                         ControlConnection connection) = 0;
    // Closed once its closed signal reads yes, or its reader is gone without setting it.
    virtual bool is_closed(const api2::Api2Connection& connection) const = 0;
    virtual asio::ip::address peer_address(const api2::Api2Connection& connection) const = 0;
    // Ends the connection's motors now, whoever else still holds its handle.
    virtual void close(api2::Api2Connection& connection) = 0;
};

}  // namespace tavirin
