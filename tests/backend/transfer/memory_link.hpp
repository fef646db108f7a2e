#pragma once
// Two devices' api2 side in memory: each device's record of its peer (outgoing broadcast,
// incoming inboxes), a control
// connection that moves messages between the records and has a closed flag, an acceptor that
// files transport connections in the store, and the PeerLink over all of that.

#include <asio/ip/tcp.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "api2.pb.h"
#include "api2/frame.hpp"
#include "async/broadcast.hpp"
#include "async/inboxes.hpp"
#include "async/select.hpp"
#include "async/task.hpp"
#include "async/watch.hpp"
#include "core/storage.hpp"
#include "core/tcp_stream.hpp"
#include "support/counted_reads.hpp"
#include "transfer/limits.hpp"
#include "transfer/peer_link.hpp"

namespace tavirin::transfer::testing {

using ::api2::Msg;

// One device's api2 record of its peer.
struct PeerRecord {
    async::Broadcast<Msg> outgoing{128};
    async::Inboxes<Msg> incoming;

    // A tap of every incoming message, as a test reads them.
    async::Inboxes<Msg>::Inbox tap(std::size_t capacity = 1024) const {
        return incoming.subscribe([](const Msg&) { return true; }, capacity);
    }
    // A handler's inbox of one kind of request, as the record gives it.
    async::Inboxes<Msg>::Inbox requests(Msg::InnerCase kind) const {
        return incoming.subscribe([kind](const Msg& m) { return m.inner_case() == kind; }, 128,
                                  async::WhenFull::hold_sender);
    }
};

// What a test puts around each connection an acceptor takes (an empty one leaves it as it came).
using TransportWrap = std::function<std::shared_ptr<ByteStream>(std::shared_ptr<ByteStream>)>;

// Answers the data greeting of every connection to the acceptor and files the connection in
// the device's store, as the back end's acceptor does. With `read`, the bytes read from each
// connection, its greeting included, count there; with `wrap`, the connection is read through
// what it gives.
inline asio::awaitable<void> greet_and_file(
    asio::ip::tcp::socket socket, std::shared_ptr<Storage> storage,
    std::shared_ptr<std::atomic<std::uint64_t>> read = nullptr,
    std::shared_ptr<const TransportWrap> wrap = nullptr) {
    std::shared_ptr<ByteStream> tcp = std::make_shared<TcpStream>(std::move(socket), nullptr);
    if (read) tcp = std::make_shared<test_support::CountedReads>(std::move(tcp), std::move(read));
    if (wrap && *wrap) tcp = (*wrap)(std::move(tcp));
    Stream stream = make_stream(std::move(tcp));
    auto request = co_await api2::recv_msg(stream.reader);
    if (!request || !request->has_open_data_req()) co_return;
    Msg reply;
    reply.set_id(request->id());
    reply.mutable_open_data_rep();
    if (co_await api2::send_msg(stream.writer, reply)) co_return;
    const auto& req = request->open_data_req();
    co_await storage->put_transport(id_from_proto(req.device_id()),
                                    id_from_proto(req.transport_id()), std::move(stream));
}

inline asio::awaitable<void> accept_transports(
    asio::ip::tcp::acceptor& acceptor, std::shared_ptr<Storage> storage,
    std::shared_ptr<std::atomic<std::uint64_t>> read = nullptr,
    std::shared_ptr<const TransportWrap> wrap = nullptr) {
    for (;;) {
        auto socket = co_await acceptor.async_accept(asio::use_awaitable);
        async::spawn(greet_and_file(std::move(socket), storage, read, wrap)).detach();
    }
}

// How long a link holds a message before it passes it on (zero: at once). A held message holds
// those after it, as on a slow link.
using MessageHold = std::function<std::chrono::steady_clock::duration(const Msg&)>;

// A live control connection between two records: what one side sends, the other receives.
class MemoryConnection {
public:
    MemoryConnection(const async::Handle& runtime, PeerRecord& a, PeerRecord& b)
        : a_to_b_(async::spawn(runtime, pump(a.outgoing.subscribe(), b.incoming, hold_to_b_))),
          b_to_a_(async::spawn(runtime, pump(b.outgoing.subscribe(), a.incoming, nullptr))) {}
    ~MemoryConnection() { close(); }

    void close() {
        a_to_b_.abort();
        b_to_a_.abort();
        closed_.send_replace(true);
    }
    async::Watch<bool>::Receiver closed() const { return closed_.subscribe(); }
    // What a sends is held by `hold` on its way to b; set before the messages it holds are sent.
    void hold_to_b(MessageHold hold) { *hold_to_b_ = std::move(hold); }

private:
    static asio::awaitable<void> pump(async::Broadcast<Msg>::Receiver from, async::Inboxes<Msg> to,
                                      std::shared_ptr<const MessageHold> hold) {
        for (;;) {
            auto received = co_await from.recv();
            if (!received) co_return;
            if (hold && *hold) {
                const auto held = (*hold)(received.value());
                if (held > std::chrono::steady_clock::duration::zero()) co_await async::sleep(held);
            }
            co_await to.send(std::move(received).value());
        }
    }

    async::Watch<bool> closed_{false};
    std::shared_ptr<MessageHold> hold_to_b_ = std::make_shared<MessageHold>();
    async::Task<void> a_to_b_;
    async::Task<void> b_to_a_;
};

class MemoryPeerLink final : public PeerLink {
public:
    MemoryPeerLink(DeviceId peer, PeerRecord& record, std::optional<LinkConnection> connection)
        : peer_(peer), record_(record), connection_(std::move(connection)) {}

    DeviceId device_id() const override { return peer_; }
    bool publish(Msg msg) override { return record_.outgoing.send(std::move(msg)) > 0; }
    MsgInbox subscribe(MsgWanted wanted) override {
        return record_.incoming.subscribe(std::move(wanted), task_channel_capacity);
    }
    std::optional<LinkConnection> connection() const override { return connection_; }

private:
    DeviceId peer_;
    PeerRecord& record_;
    std::optional<LinkConnection> connection_;
};

}  // namespace tavirin::transfer::testing
