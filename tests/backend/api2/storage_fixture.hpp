#pragma once
// A real Storage over the fake platform, with the api2 link on the test's runtime, and
// control connections whose other end the test scripts.

#include <memory>

#include "api2/link.hpp"
#include "backend/api2/api2_fixture.hpp"
#include "backend/core/fake_os.hpp"
#include "core/storage.hpp"

namespace tavirin::api2::testing {

// The peer the tests script.
inline constexpr DeviceId device = 42;

class StorageApi2Test : public Api2Test {
protected:
    StorageApi2Test() { storage->set_api2_link(make_link(rt(), storage)); }

    // Files a control connection for the device and gives the peer's end of it; Storage's
    // refusal, if any, goes to `refusal`.
    Stream connect(DeviceId id, std::string name) {
        auto [ours, theirs] = tcp_pair();
        auto attached =
            storage->attach_connection(id, std::move(name), {make_stream(ours), loopback});
        refusal = attached ? std::nullopt : std::optional<TaError>(attached.error());
        return make_stream(theirs);
    }

    std::shared_ptr<Api2Connection> connection_of(DeviceId id) {
        auto device = storage->device_by_id(id);
        return device ? device->connection : nullptr;
    }

    std::optional<TaError> refusal;
    std::shared_ptr<Storage> storage =
        std::make_shared<Storage>(async::Signal(), std::make_shared<fakes::FakeOs>());
};

}  // namespace tavirin::api2::testing
