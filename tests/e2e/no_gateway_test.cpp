// Devices on one switch with no gateway at all: no namespace has a default route.
#include "e2e/backends.hpp"

namespace tavirin::e2e {
namespace {

class NoGateway : public Backends {
protected:
    NoGateway() : Backends(2, {.default_route = false}) {}
};

// Each device selects its only link, listens on its address and finds the other there.
TEST_F(NoGateway, TwoDevicesWithoutADefaultRouteListEachOther) {
    EXPECT_TRUE(start_pair());
}

}  // namespace
}  // namespace tavirin::e2e
