/*
 * Runs the control service from bind to graceful stop and reports how that went. backend_server
 * takes the terminate signal and hands it to serve, which listens, tells the caller, waits for the
 * signal and stops the server. A failure to listen comes back as an error result instead, and
 * backend_server logs and reports it. Either way a guard object sends the stop message as the
 * coroutine is torn down.
 */
#include "service/cli/backend_server.hpp"

#include <fmt/format.h>

#include "async/runtime.hpp"
#include "net/log.hpp"
#include "service/cli/control_server.hpp"

namespace tavirin::service::cli {

namespace {

constexpr const char* server_log_target = "tavirin";

// Sends the stop message when the server's run ends, also when that run is aborted.
class SendStopAtEnd {
public:
    explicit SendStopAtEnd(async::Broadcast<std::monostate>& shutdown) : shutdown_(shutdown) {}
    SendStopAtEnd(const SendStopAtEnd&) = delete;
    SendStopAtEnd& operator=(const SendStopAtEnd&) = delete;
    ~SendStopAtEnd() { (void)shutdown_.send(std::monostate{}); }

private:
    async::Broadcast<std::monostate>& shutdown_;
};

// Fails only before it listens: once listening, it serves until the stop signal.
asio::awaitable<Result<void>> serve(std::shared_ptr<Storage> storage, std::uint16_t port,
                                    async::Signal terminate, const ListenReport& listened) {
    const auto runtime = async::Handle::current();
    if (!runtime)
        co_return TaError::other("the control server runs only on the back end's runtime");
    auto service = std::make_shared<const CliService>(CliService{storage, 4096});
    auto server = ControlServer::start(runtime, port, std::move(service));
    if (!server) {
        co_return TaError(server.error().kind(), fmt::format("cannot listen on 127.0.0.1:{}, {}",
                                                             port, server.error().text()));
    }
    // A run that gets here no longer returns an error, so backend_server's failure report cannot
    // follow this one.
    if (listened) listened(std::nullopt);
    co_await terminate.wait();
    net::logger(server_log_target)->trace("backend server received terminate signal");
    co_await (*server)->stop();
    co_return Result<void>();
}

}  // namespace

asio::awaitable<void> backend_server(async::Broadcast<std::monostate>& shutdown,
                                     std::shared_ptr<Storage> storage, std::uint16_t port,
                                     ListenReport listened) {
    // Declared first so that it is destroyed after the other locals: the stop message goes out
    // once the outcome has been logged and reported. It holds only a reference, so the broadcast
    // must outlive this coroutine.
    SendStopAtEnd stop_at_end(shutdown);
    // Fetched now because storage is moved into serve below and is empty afterwards.
    auto terminate = storage->terminate_signal();
    auto log = net::logger(server_log_target);
    log->trace("listen {} on port {}", "127.0.0.1", port);
    const auto served = co_await serve(std::move(storage), port, std::move(terminate), listened);
    if (served) {
        log->trace("backend server stopped");
    } else {
        log->error("backend server stopped, {}", served.error().text());
        if (listened) listened(served.error());
    }
}

}  // namespace tavirin::service::cli
