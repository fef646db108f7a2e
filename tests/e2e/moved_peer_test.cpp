// A device moves to another address and texts go both ways at once: the connection to the old
// address, now holding bytes that nobody acknowledges, ends within about half a minute, the
// peer finds the device at its new address, and both texts arrive.
#include <iostream>

#include "e2e/backends.hpp"

namespace tavirin::e2e {
namespace {

using Clock = std::chrono::steady_clock;

class MovedPeer : public Backends {};

TEST_F(MovedPeer, TextsSentAtOnceAfterAnAddressChangeArrive) {
    ASSERT_TRUE(start_pair());
    auto at_moved = control(0).chat(id(1));
    auto at_peer = control(1).chat(id(0));

    const std::string moved = "192.0.2.101";
    move_address(0, moved);
    if (HasFatalFailure()) return;
    const auto moved_at = Clock::now();

    // Both go out while each device still holds its connection to the old address.
    const std::string to_moved = "to the device that moved";
    const std::string from_moved = "from the device that moved";
    const auto sent_to = control(1).send_text(id(0), to_moved);
    ASSERT_TRUE(sent_to.ok()) << error_text(sent_to);
    const auto sent_from = control(0).send_text(id(1), from_moved);
    ASSERT_TRUE(sent_from.ok()) << error_text(sent_from);

    // Without an end to the dead connection the texts wait for the kernel's own retries, about
    // a quarter of an hour.
    const auto arrived = at_moved->wait(
        [&](const cli::ChatRep& chat) {
            return find_text(chat, to_moved, voc::incoming).has_value();
        },
        75s);
    EXPECT_TRUE(arrived) << logs();
    const std::chrono::duration<double> took = Clock::now() - moved_at;
    std::cout << "the text to the device that moved arrived after " << took.count() << " s\n";
    EXPECT_TRUE(at_peer->wait(
        [&](const cli::ChatRep& chat) {
            return find_text(chat, from_moved, voc::incoming).has_value();
        },
        30s))
        << logs();
    const auto found = wait_for_peer(1, moved, 30s);
    ASSERT_TRUE(found) << logs();
    EXPECT_EQ(*found, id(0));
}

}  // namespace
}  // namespace tavirin::e2e
