#pragma once
// Api2: the record of one known api2 device. Storage keeps one per device for as long as the
// device's entry exists; it outlives connections.
//
// It owns two channels of Msg, capacity 128 each: outgoing (messages to the device) and
// incoming (messages from it). It does not know whether a connection exists: attach() starts
// the motors of a greeted control connection, which move frames between the socket and the
// channels. A message sent while no connection is attached has no subscriber and is dropped
// without notice; a later connection does not get it.
//
// Its five handler tasks (close and name publications, the two transfer requests, texts) run
// from the record's creation to its end, whether or not a connection exists. When the last
// reference goes the record logs "[Api2][{}] dropping", aborts them, and lets its channel ends
// go: outgoing closes once the handlers are gone (so an attached writer ends), incoming once
// no reader motor holds it.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "api2/connection.hpp"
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
    // Makes the channels and starts the handler tasks on `runtime`, in this order:
    // close publications, name publications, send-task requests, receive-task requests, texts.
    static std::shared_ptr<Api2> create(const async::Handle& runtime,
                                        std::weak_ptr<Storage> storage, DeviceId id,
                                        const TransferHandlers& transfer = {});
    Api2(const Api2&) = delete;
    Api2& operator=(const Api2&) = delete;
    ~Api2();

    DeviceId device_id() const { return id_; }

    // Starts the motors of a greeted control connection (with TCP keep-alive on) and gives its
    // handle. Every message sent from the call on reaches the connection's writer.
    std::shared_ptr<Api2Connection> attach(ControlConnection connection);

    // Publishes to the device; dropped without notice when no connection takes it.
    void send(Msg msg);
    // SetNamePub with a fresh id, as send.
    void publish_name(std::string name);
    // A further sending end of outgoing, for a sender that must learn of a drop.
    MsgBroadcast outgoing() const { return outgoing_; }

    // The messages that arrive from now on.
    MsgReceiver subscribe() const { return incoming_.subscribe(); }
    // The messages that arrive from now on with this id (subscribed at once).
    ReplyStream subscribe_stream(std::uint64_t id) const { return ReplyStream(subscribe(), id); }

private:
    Api2(const async::Handle& runtime, DeviceId id);

    async::Handle runtime_;
    DeviceId id_;
    std::vector<async::AbortHandle> handlers_;
    // Members go in reverse order: outgoing first, then incoming, then the task handles.
    MsgBroadcast incoming_{channel_capacity};
    MsgBroadcast outgoing_{channel_capacity};
};

}  // namespace tavirin::api2
