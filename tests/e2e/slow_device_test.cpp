// One device behind a slow link holds up no other: while the longest text crawls from A to B,
// a short text from A to C arrives at once.
#include "e2e/backends.hpp"

namespace tavirin::e2e {
namespace {

// The longest text a device takes.
constexpr std::size_t longest_text = 16'777'152;

class SlowDevice : public Backends {
protected:
    SlowDevice() : Backends(3) {}
};

TEST_F(SlowDevice, AShortTextToAnotherDeviceDoesNotWaitForTheLongOne) {
    for (int i : {0, 1, 2}) ASSERT_TRUE(start(i));
    const auto b = wait_for_peer(0, device(1).address().to_string());
    const auto c = wait_for_peer(0, device(2).address().to_string());
    const auto a_at_c = wait_for_peer(2, device(0).address().to_string());
    ASSERT_TRUE(b && c && a_at_c) << logs();
    ASSERT_NO_FATAL_FAILURE(limit_rate_into(1, "1mbit"));

    const auto before = sent_bytes(0);
    const auto long_one = control(0).send_text(*b, std::string(longest_text, 'a'));
    ASSERT_TRUE(long_one.ok()) << error_text(long_one);
    // About 3 s of the long text on B's link: its request waits for its answer by now.
    ASSERT_TRUE(eventually([&] { return sent_bytes(0) - before > 384 * 1024; })) << logs();

    auto at_c = control(2).chat(*a_at_c);
    const auto short_one = control(0).send_text(*c, "a short one");
    ASSERT_TRUE(short_one.ok()) << error_text(short_one);
    EXPECT_TRUE(at_c->wait(
        [](const cli::ChatRep& chat) {
            return find_text(chat, "a short one", voc::incoming).has_value();
        },
        10s))
        << "C waited for B's link\n"
        << logs();
}

}  // namespace
}  // namespace tavirin::e2e
