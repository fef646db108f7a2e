#pragma once
// Api2Connection: the handle of one live control connection of a device.
//
// The connection is live while the handle exists and its closed signal reads no. The reader
// motor sets the signal to yes when it ends; its sending end goes with the reader, so a
// reader that never ran leaves it at no but gone, which counts as closed as well.
//
// Releasing the handle closes the connection: it sends yes on the stop signal (when a motor
// still watches it) and aborts the reader, whose end aborts the writer and sets closed.

#include <asio/ip/address.hpp>
#include <memory>

#include "api2/write_progress.hpp"
#include "async/task.hpp"
#include "async/watch.hpp"

namespace tavirin::api2 {

class Api2Connection {
public:
    Api2Connection(async::AbortHandle reader, async::Watch<bool>::Receiver closed,
                   async::Watch<bool> stop, asio::ip::address peer,
                   std::shared_ptr<WriteProgress> written)
        : reader_(std::move(reader)),
          closed_(std::move(closed)),
          stop_(std::move(stop)),
          peer_(peer),
          written_(std::move(written)) {}
    Api2Connection(const Api2Connection&) = delete;
    Api2Connection& operator=(const Api2Connection&) = delete;
    ~Api2Connection();

    // A receiving end of its own for a watcher (the device monitor, a transfer, a request).
    async::Watch<bool>::Receiver closed() const { return closed_; }
    bool is_closed() const;
    // A further sending end of the stop signal: any change of it ends both motors.
    async::Watch<bool> stop_signal() const { return stop_; }
    const asio::ip::address& peer_address() const { return peer_; }
    // How far its writer has come: a requester watches its own frame there.
    WriteProgress& written() const { return *written_; }

private:
    async::AbortHandle reader_;
    async::Watch<bool>::Receiver closed_;
    async::Watch<bool> stop_;
    asio::ip::address peer_;
    std::shared_ptr<WriteProgress> written_;
};

// Closed, for any receiving end of a closed signal: it reads yes, or its reader is gone.
bool reads_closed(const async::Watch<bool>::Receiver& closed);

}  // namespace tavirin::api2
