// The back end stopped by an exit handler, as in the desktop program when the window's display
// goes while a peer is connected: the window registers the stop with atexit once the back end
// runs, before the first connection, and by the time exit() runs it every static built later
// has been destroyed. The stop closes the peer's connections and saves; all of it must end
// cleanly.
#include "e2e/backends.hpp"

namespace tavirin::e2e {
namespace {

class StopAtExit : public Backends {};

TEST_F(StopAtExit, WithAPeerConnectedEndsCleanly) {
    ASSERT_TRUE(start(0, {}, std::nullopt, {"stop-at-exit"}));
    ASSERT_TRUE(start(1));
    ASSERT_TRUE(wait_for_peer(0, device(1).address().to_string())) << logs();
    const auto a = wait_for_peer(1, device(0).address().to_string());
    ASSERT_TRUE(a) << logs();
    // The connection carries a text, and A saves it, both after the handler was registered.
    const auto sent = control(1).send_text(*a, "before the display goes");
    ASSERT_TRUE(sent.ok()) << error_text(sent);
    ASSERT_TRUE(eventually([&] {
        return log(0).find("clipboard: before the display goes\n") != std::string::npos;
    })) << logs();

    stop(0);
    EXPECT_NE(log(0).find("backend_host: terminated at exit"), std::string::npos) << log(0);
}

}  // namespace
}  // namespace tavirin::e2e
