/*
 * Puts the api2 records and connections behind the interface that Storage calls. One Link holds
 * what they need from the back end and hands it on at two moments: a record gets the runtime, the
 * weak store handle and the transfer handlers when it is created, and a connection gets the frame
 * budget when it is attached to its record.
 */
#include "api2/link.hpp"

#include "api2/api2.hpp"

namespace tavirin::api2 {

namespace {

class Link final : public Api2Link {
public:
    Link(const async::Handle& runtime, std::weak_ptr<Storage> storage, TransferHandlers transfer,
         FrameBudget frames)
        : runtime_(runtime),
          storage_(std::move(storage)),
          transfer_(std::move(transfer)),
          frames_(std::move(frames)) {}

    std::shared_ptr<Api2> new_record(DeviceId id) override {
        return Api2::create(runtime_, storage_, id, transfer_);
    }
    std::shared_ptr<Api2Connection> attach(Api2& record, ControlConnection connection) override {
        return record.attach(std::move(connection), frames_);
    }
    bool is_closed(const Api2Connection& connection) const override {
        return connection.is_closed();
    }
    asio::ip::address peer_address(const Api2Connection& connection) const override {
        return connection.peer_address();
    }
    // Only signals: the motors see the change and end in their own tasks, so is_closed may still
    // say no right after this.
    void close(Api2Connection& connection) override { connection.stop_signal().send_replace(true); }

private:
    async::Handle runtime_;
    std::weak_ptr<Storage> storage_;
    TransferHandlers transfer_;
    FrameBudget frames_;
};

}  // namespace

std::shared_ptr<Api2Link> make_link(const async::Handle& runtime, std::weak_ptr<Storage> storage,
                                    TransferHandlers transfer, FrameBudget frames) {
    return std::make_shared<Link>(runtime, std::move(storage), std::move(transfer),
                                  std::move(frames));
}

}  // namespace tavirin::api2
