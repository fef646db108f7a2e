#pragma once
// Api2: the record of one known api2 device. Storage keeps one per device for as long as the
// device's entry exists; it outlives connections.
//
// It owns two channels of Msg: outgoing (messages to the device, a ring of 128) and incoming
// (messages from it, each put only in the inboxes of the handlers and tasks that asked for it,
// so other traffic never pushes a receiver's own messages out). It does not know whether a
// connection exists: attach() starts the motors of a greeted control connection, which move
// frames between the socket and the channels. A message sent while no connection is attached
// has no subscriber and is dropped without notice; a later connection does not get it.
//
// Its five handler tasks (close and name publications, the two transfer requests, texts) run
// from the record's start to its end, whether or not a connection exists. Each has an inbox of
// its own kind of request; while one is full the connection reads nothing more, so no request
// is ever lost. When the last reference goes the record logs "[Api2][{}] dropping", aborts
// them, and lets its channel ends go: outgoing closes once the handlers are gone (so an
// attached writer ends), incoming once no reader motor holds it.
//
// The record starts (makes its channels and starts its handlers) at its first attach(),
// subscription or outgoing(): until then no message can reach it or leave it, and a device
// loaded from the user data that never connects costs only its id, not the ring of 128
// messages and the five tasks.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api2/connection.hpp"
#include "api2/frame_budget.hpp"
#include "api2/handlers.hpp"
#include "api2/msg.hpp"
#include "api2/reply.hpp"
#include "async/runtime.hpp"
#include "async/task.hpp"
#include "core/api2_link.hpp"
#include "core/records.hpp"

namespace tavirin::api2 {

// Probes that notice a peer that vanished without closing, within about half a minute.
inline constexpr KeepAlive control_keep_alive{std::chrono::seconds(15), std::chrono::seconds(5), 3};

class Api2 {
public:
    // The record of a device; once started, its handler tasks run on `runtime` in this order:
    // close publications, name publications, send-task requests, receive-task requests, texts.
    static std::shared_ptr<Api2> create(const async::Handle& runtime,
                                        std::weak_ptr<Storage> storage, DeviceId id,
                                        const TransferHandlers& transfer = {});
    Api2(const Api2&) = delete;
    Api2& operator=(const Api2&) = delete;
    ~Api2();

    DeviceId device_id() const { return id_; }
    // The store that lists the device; none once it went.
    std::shared_ptr<Storage> storage() const { return storage_.lock(); }

    // Starts the motors of a greeted control connection (with TCP keep-alive on) and gives its
    // handle. Every message sent from the call on reaches the connection's writer. Its frames
    // are read within `frames`, the budget of the back end's unfinished frames.
    std::shared_ptr<Api2Connection> attach(ControlConnection connection,
                                           FrameBudget frames = FrameBudget());

    // Publishes to the device; dropped without notice when no connection takes it.
    void send(Msg msg);
    // SetNamePub with a fresh id, as send.
    void publish_name(std::string name);
    // A further sending end of outgoing, for a sender that must learn of a drop.
    MsgBroadcast outgoing() const { return started().outgoing; }

    // The messages that `wanted` accepts, from now on; `capacity` at most held, past which the
    // inbox is cut off.
    MsgInbox subscribe(MsgWanted wanted = any_msg, std::size_t capacity = channel_capacity) const {
        return started().incoming.subscribe(std::move(wanted), capacity);
    }
    // The messages that arrive from now on with this id (subscribed at once).
    ReplyStream subscribe_stream(std::uint64_t id) const {
        return ReplyStream(subscribe(ReplyStream::wanted(id)), id);
    }

private:
    struct Started {
        std::vector<async::AbortHandle> handlers;
        // Members go in reverse order: outgoing first, then incoming, then the task handles.
        MsgInboxes incoming;
        MsgBroadcast outgoing{channel_capacity};
    };

    Api2(const async::Handle& runtime, std::weak_ptr<Storage> storage, DeviceId id,
         const TransferHandlers& transfer);
    // Starts the record at the first call.
    Started& started() const;

    async::Handle runtime_;
    std::weak_ptr<Storage> storage_;
    DeviceId id_;
    TransferHandlers transfer_;
    mutable std::once_flag start_once_;
    mutable std::atomic<bool> is_started_{false};
    mutable std::optional<Started> started_;
};

}  // namespace tavirin::api2
