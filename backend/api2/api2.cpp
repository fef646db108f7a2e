#include "api2/api2.hpp"

#include "api2/log.hpp"
#include "api2/message_id.hpp"
#include "api2/motors.hpp"

namespace tavirin::api2 {

Api2::Api2(const async::Handle& runtime, DeviceId id) : runtime_(runtime), id_(id) {}

std::shared_ptr<Api2> Api2::create(const async::Handle& runtime, std::weak_ptr<Storage> storage,
                                   DeviceId id, const TransferHandlers& transfer) {
    std::shared_ptr<Api2> record(new Api2(runtime, id));
    auto& tasks = record->handlers_;
    // The first subscription of incoming goes to the close handler; outgoing keeps none until
    // a connection is attached.
    tasks.push_back(
        async::spawn(runtime, handle_close_pub(id, record->subscribe())).abort_handle());
    tasks.push_back(async::spawn(runtime, handle_set_name_pub(id, storage, record->subscribe()))
                        .abort_handle());
    for (const RequestHandler* handler : {&transfer.start_send_task, &transfer.recv_task}) {
        if (!*handler) continue;
        tasks.push_back(
            async::spawn(runtime, (*handler)(id, storage, record->subscribe(), record->outgoing_))
                .abort_handle());
    }
    tasks.push_back(async::spawn(runtime, handle_send_text_message(id, storage, record->subscribe(),
                                                                   record->outgoing_))
                        .abort_handle());
    return record;
}

Api2::~Api2() {
    log().trace("[Api2][{}] dropping", device_id_text(id_));
    for (const auto& task : handlers_) task.abort();
}

std::shared_ptr<Api2Connection> Api2::attach(ControlConnection connection) {
    if (ByteStream* stream = connection.stream.writer.stream()) {
        stream->keep_alive(control_keep_alive);
    }
    return spawn_motors(runtime_, connection.peer, std::move(connection.stream.writer),
                        outgoing_.subscribe(), std::move(connection.stream.reader), incoming_);
}

void Api2::send(Msg msg) {
    outgoing_.send(std::move(msg));
}

void Api2::publish_name(std::string name) {
    Msg msg;
    msg.set_id(next_message_id());
    msg.set_set_name_pub(std::move(name));
    send(std::move(msg));
}

}  // namespace tavirin::api2
