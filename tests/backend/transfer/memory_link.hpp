#pragma once
// Two devices' api2 side in memory: each device's record of its peer (two broadcasts), a control
// connection that moves messages between the records and has a closed flag, the transport
// registry with its acceptor on a loopback address, and the PeerLink over all of that.

#include <asio/ip/tcp.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "api2.pb.h"
#include "async/broadcast.hpp"
#include "async/task.hpp"
#include "async/watch.hpp"
#include "transfer/limits.hpp"
#include "transfer/peer_link.hpp"
#include "transfer/transport.hpp"

namespace tavirin::transfer::testing {

using ::api2::Msg;

// One device's api2 record of its peer.
struct PeerRecord {
    async::Broadcast<Msg> outgoing{128};
    async::Broadcast<Msg> incoming{128};
};

class TransportRegistry {
public:
    void file(DeviceId device, TransferId transport, asio::ip::tcp::socket socket) {
        {
            std::lock_guard lock(mutex_);
            entries_.emplace(std::make_pair(device, transport), std::move(socket));
        }
        bumped_.send_replace(0);
    }

    asio::awaitable<asio::ip::tcp::socket> take(DeviceId device, TransferId transport) {
        auto bumped = bumped_.subscribe();
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                auto it = entries_.find({device, transport});
                if (it != entries_.end()) {
                    asio::ip::tcp::socket socket = std::move(it->second);
                    entries_.erase(it);
                    co_return socket;
                }
            }
            co_await bumped.changed();
        }
    }

private:
    std::mutex mutex_;
    std::map<std::pair<DeviceId, TransferId>, asio::ip::tcp::socket> entries_;
    async::Watch<int> bumped_{0};
};

// Answers the data greeting of every connection to (address, peer_port) and files it.
inline asio::awaitable<void> greet_and_file(asio::ip::tcp::socket socket,
                                            TransportRegistry& registry) {
    auto request = co_await read_frame(socket);
    if (!request || !request->has_open_data_req()) co_return;
    Msg reply;
    reply.set_id(request->id());
    reply.mutable_open_data_rep();
    if (!co_await write_frame(socket, reply)) co_return;
    const auto& req = request->open_data_req();
    registry.file(id_from_proto(req.device_id()), id_from_proto(req.transport_id()),
                  std::move(socket));
}

inline asio::awaitable<void> accept_transports(asio::ip::tcp::acceptor& acceptor,
                                               TransportRegistry& registry) {
    for (;;) {
        auto socket = co_await acceptor.async_accept(asio::use_awaitable);
        async::spawn(greet_and_file(std::move(socket), registry)).detach();
    }
}

// A live control connection between two records: what one side sends, the other receives.
class MemoryConnection {
public:
    MemoryConnection(const async::Handle& runtime, PeerRecord& a, PeerRecord& b)
        : a_to_b_(async::spawn(runtime, pump(a.outgoing.subscribe(), b.incoming))),
          b_to_a_(async::spawn(runtime, pump(b.outgoing.subscribe(), a.incoming))) {}
    ~MemoryConnection() { close(); }

    void close() {
        a_to_b_.abort();
        b_to_a_.abort();
        closed_.send_replace(true);
    }
    async::Watch<bool>::Receiver closed() const { return closed_.subscribe(); }

private:
    static asio::awaitable<void> pump(async::Broadcast<Msg>::Receiver from,
                                      async::Broadcast<Msg> to) {
        for (;;) {
            auto received = co_await from.recv();
            if (!received) co_return;
            to.send(std::move(received).value());
        }
    }

    async::Watch<bool> closed_{false};
    async::Task<void> a_to_b_;
    async::Task<void> b_to_a_;
};

class MemoryPeerLink final : public PeerLink {
public:
    MemoryPeerLink(DeviceId peer, PeerRecord& record, TransportRegistry& registry,
                   std::optional<ControlConnection> connection)
        : peer_(peer), record_(record), registry_(registry), connection_(std::move(connection)) {}

    DeviceId device_id() const override { return peer_; }
    bool publish(Msg msg) override { return record_.outgoing.send(std::move(msg)) > 0; }
    async::Broadcast<Msg>::Receiver subscribe() override { return record_.incoming.subscribe(); }
    std::optional<ControlConnection> connection() const override { return connection_; }
    asio::awaitable<asio::ip::tcp::socket> take_transport(TransferId transport_id) override {
        co_return co_await registry_.take(peer_, transport_id);
    }

private:
    DeviceId peer_;
    PeerRecord& record_;
    TransportRegistry& registry_;
    std::optional<ControlConnection> connection_;
};

}  // namespace tavirin::transfer::testing
