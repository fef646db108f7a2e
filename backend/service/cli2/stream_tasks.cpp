#include "service/cli2/stream_tasks.hpp"

#include <string>
#include <utility>

#include "async/select.hpp"
#include "core/vocabulary_conv.hpp"
#include "core/vocabulary_conv_chat.hpp"
#include "net/log.hpp"
#include "service/cli/transport.hpp"

namespace tavirin::service::cli2 {
namespace {

// Armed in the body, so a stream dropped before it ran writes nothing.
class ExitTrace {
public:
    ExitTrace(const char* what, std::uint64_t id) : what_(what), id_(id) {}
    ExitTrace(const ExitTrace&) = delete;
    ExitTrace& operator=(const ExitTrace&) = delete;
    ~ExitTrace() { TAVIRIN_LOG(trace, cli2_log_target, "terminating {} {}", what_, id_); }

private:
    const char* what_;
    std::uint64_t id_;
};

// Waits for a change of the receiver. False when its channel has no sender left, which cannot
// happen while the stream holds Storage; the stream then ends rather than spin.
template <class Receiver>
asio::awaitable<bool> any_change(Receiver& receiver) {
    const bool changed = co_await receiver.changed();
    co_return changed;
}

// For several, the first to change wins; the others keep their seen version, so a change they
// have not seen completes the next wait at once.
template <class... Receivers>
requires(sizeof...(Receivers) > 1) asio::awaitable<bool> any_change(Receivers&... receivers) {
    auto outcome = co_await async::select(receivers.changed()...);
    co_return std::visit([](bool changed) { return changed; }, outcome);
}

::cli2::Cli2Message peers_message(const Storage& storage,
                                  Storage::Subscriber<std::vector<Peer>>& peers) {
    std::vector<Peer> listed = *peers.borrow();
    ::cli2::Cli2Message message;
    // The devices are read from Storage itself, so that each connection's closed flag is read
    // now; their receiver only says when to look again.
    *message.mutable_peers_stream_msg() = peer_list(listed, storage_connected_devices(storage));
    return message;
}

}  // namespace

asio::awaitable<void> peers_stream(std::uint64_t id, std::shared_ptr<Storage> storage,
                                   ReplySender reply) {
    ExitTrace exit("peers stream", id);
    auto peers = storage->subscribe_peers();
    auto devices = storage->subscribe_devices();
    for (;;) {
        send_reply(reply, id, peers_message(*storage, peers));
        const bool changed = co_await any_change(peers, devices);
        if (!changed) co_return;
    }
}

asio::awaitable<void> network_interface_stream(std::uint64_t id, std::shared_ptr<Storage> storage,
                                               ReplySender reply) {
    ExitTrace exit("network interface stream", id);
    auto interfaces = storage->subscribe_interfaces();
    for (;;) {
        ::cli2::Cli2Message message;
        *message.mutable_network_interfaces_stream_msg() =
            network_interfaces_to_proto(*interfaces.borrow());
        send_reply(reply, id, std::move(message));
        const bool changed = co_await any_change(interfaces);
        if (!changed) co_return;
    }
}

asio::awaitable<void> current_network_stream(std::uint64_t id, std::shared_ptr<Storage> storage,
                                             ReplySender reply) {
    ExitTrace exit("current network stream", id);
    auto selected = storage->subscribe_current_interface();
    for (;;) {
        ::cli2::Cli2Message message;
        *message.mutable_current_network_stream_msg() =
            network_interface_to_proto(*selected.borrow());
        send_reply(reply, id, std::move(message));
        const bool changed = co_await any_change(selected);
        if (!changed) co_return;
    }
}

asio::awaitable<void> chat_stream(::voc::U128 device, std::uint64_t id,
                                  std::shared_ptr<Storage> storage, ReplySender reply) {
    ExitTrace exit("chat stream", id);
    const DeviceId peer = device_id_from_proto(device);
    if (storage->peers_with_id(peer).empty() && !storage->device_by_id(peer)) {
        send_reply(reply, id, error_message(TaError::user_friendly("not found")));
        co_return;
    }
    {
        ::cli2::Cli2Message started;
        started.mutable_chat_stream_started();
        send_reply(reply, id, std::move(started));
    }
    auto incoming = storage->subscribe_incoming();
    auto outgoing = storage->subscribe_outgoing();
    auto texts = storage->subscribe_texts();
    for (;;) {
        ::cli2::Cli2Message message;
        // Read at each build: the device may have become a known api2 device since.
        const TakenUpBy taken_up_by = cli::transfers_taken_up_by(*storage, peer);
        {
            // The three collections are seen at one moment.
            auto in = incoming.borrow();
            auto out = outgoing.borrow();
            auto text = texts.borrow();
            *message.mutable_chat_stream_msg() = chat_list(*in, *out, *text, peer, taken_up_by);
        }
        send_reply(reply, id, std::move(message));
        const bool changed = co_await any_change(incoming, outgoing, texts);
        if (!changed) co_return;
    }
}

}  // namespace tavirin::service::cli2
