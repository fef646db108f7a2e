#pragma once
// FakeApi2Link: the api2 layer as far as Storage's list of known devices sees it, for tests and
// benches below that layer. Storage only holds a device's record and connection handle and
// hands them back to the link, so the fake gives a stand-in record that nothing reads, and no
// connection handle: every device is filed without a connection.

#include <cstddef>
#include <memory>

#include "core/api2_link.hpp"

namespace tavirin::fakes {

class FakeApi2Link final : public Api2Link {
public:
    std::shared_ptr<api2::Api2> new_record(DeviceId) override {
        // Owned by the fake's own block: never read, never deleted as a record.
        return std::shared_ptr<api2::Api2>(stand_in_,
                                           reinterpret_cast<api2::Api2*>(stand_in_.get()));
    }
    std::shared_ptr<api2::Api2Connection> attach(api2::Api2&, ControlConnection) override {
        return nullptr;
    }
    bool is_closed(const api2::Api2Connection&) const override { return true; }
    asio::ip::address peer_address(const api2::Api2Connection&) const override { return {}; }
    void close(api2::Api2Connection&) override {}

private:
    std::shared_ptr<std::max_align_t> stand_in_ = std::make_shared<std::max_align_t>();
};

}  // namespace tavirin::fakes
