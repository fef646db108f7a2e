#pragma once
// api_server: the gRPC peer service of one round. It has no socket of its own: it serves the
// connections that the peer listener routes to it through the round's queue, until the
// interrupt of the peer server or the stop signal; at the stop it waits for `may_drain` too.
// Before it drains it asks every transfer to stop, so a transfer still streaming shows Stopping
// while its call ends. Open calls get server_shutdown_grace (3 s) to end, then are cancelled.

#include <asio/awaitable.hpp>
#include <memory>

#include "async/signal.hpp"
#include "core/open_receives.hpp"
#include "core/result.hpp"
#include "process/intake.hpp"

namespace tavirin {
class Storage;
}

namespace tavirin::process {

// Success when it stopped on a signal or because its queue closed; the server's error when it
// could not run. The end is traced: "api server stopped with no error" or "... with error {}".
// Its receives hold places of `open`.
asio::awaitable<Result<void>> api_server(std::shared_ptr<Storage> storage,
                                         ConnectionReceiver connections, async::Signal may_drain,
                                         std::shared_ptr<OpenReceives> open = nullptr);

}  // namespace tavirin::process
