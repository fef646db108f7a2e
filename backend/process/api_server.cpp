#include "process/api_server.hpp"

#include <asio/post.hpp>

#include "async/blocking.hpp"
#include "async/select.hpp"
#include "core/storage.hpp"
#include "core/ta_error.hpp"
#include "net/log.hpp"
#include "process/log_target.hpp"
#include "service/api/api_route.hpp"
#include "service/api/api_service.hpp"
#include "service/api/peer_server.hpp"
#include "service/cli2/resume_send.hpp"

namespace tavirin::process {
namespace {

using service::api::PeerServer;

// How many bytes before its position the SendFile receiver shows the sender.
constexpr std::uint64_t piece_size = 100;

asio::awaitable<void> serve(PeerServer& server, ConnectionReceiver& connections) {
    for (;;) {
        auto next = co_await connections.pop();
        if (!next) co_return;  // every sender gone
        server.hand_over(std::move(*next));
    }
}

asio::awaitable<void> stop_requested(std::shared_ptr<Storage> storage, async::Signal may_drain) {
    co_await storage->interrupted();
    // At the stop, whatever would start the paused transfers again ends before they pause.
    if (storage->terminate_signal().fired()) co_await may_drain.wait();
    storage->set_all_incoming_states(TransferState::Stopping);
    storage->set_all_outgoing_states(TransferState::Stopping);
    TAVIRIN_LOG(trace, main_log_target, "api server received interrupt signal");
}

// The drain of a server whose task is dropped mid-way goes to the blocking pool: it waits up
// to the grace period, which no worker thread may spend.
class DrainOnDrop {
public:
    explicit DrainOnDrop(std::shared_ptr<PeerServer> server) : server_(std::move(server)) {}
    DrainOnDrop(const DrainOnDrop&) = delete;
    DrainOnDrop& operator=(const DrainOnDrop&) = delete;
    ~DrainOnDrop() {
        if (!server_) return;
        auto runtime = async::Handle::current();
        if (runtime)
            asio::post(runtime.blocking_executor(), [s = std::move(server_)] { s->shutdown(); });
    }
    void disarm() { server_.reset(); }

private:
    std::shared_ptr<PeerServer> server_;
};

asio::awaitable<Result<void>> run(std::shared_ptr<Storage> storage, ConnectionReceiver connections,
                                  async::Signal may_drain, std::shared_ptr<OpenReceives> open) {
    // Listening for the stop begins before the server is built, which takes a while: an
    // interrupt sent meanwhile is not lost.
    auto stop = async::spawn(stop_requested(storage, std::move(may_drain)));
    struct AbortOnDrop {
        async::Task<void>& task;
        ~AbortOnDrop() { task.abort(); }
    } abort_stop{stop};

    auto service = std::make_shared<service::api::ApiService>();
    service->storage = storage;
    service->piece_size = piece_size;
    service->open_receives = std::move(open);
    // A peer that asks us to send a file again gets it through the message-driven executor.
    service->resume_send = service::cli2::resume_send_through_executor(storage);
    // Calls run as tasks of the runtime, not on this task's strand. Building the server
    // blocks, so it runs on the blocking pool.
    auto build = [service, ex = async::Handle::current().executor()] {
        return PeerServer::start(ex, service::api::api_route(service));
    };
    auto built = co_await async::spawn_blocking(std::move(build));
    if (!built) co_return TaError::other("failed to start the api server");
    Result<std::unique_ptr<PeerServer>> started = std::move(built.value());
    if (!started) co_return std::move(started).error();
    // Shared with the drain job, which outlives this task when the round gives up on it.
    std::shared_ptr<PeerServer> server = std::move(*started);
    DrainOnDrop drain_on_drop(server);

    auto ended = co_await async::select(serve(*server, connections), stop.join());
    (void)ended;
    // No further connection is taken from the queue once the drain begins.
    connections.close();
    drain_on_drop.disarm();
    auto drain = [server] { server->shutdown(); };  // bound first: see the g++ 12 trap
    auto drained = co_await async::spawn_blocking(std::move(drain));
    if (!drained) co_return TaError::other("failed to stop the api server");
    co_return Result<void>{};
}

}  // namespace

asio::awaitable<Result<void>> api_server(std::shared_ptr<Storage> storage,
                                         ConnectionReceiver connections, async::Signal may_drain,
                                         std::shared_ptr<OpenReceives> open) {
    auto result = co_await run(std::move(storage), std::move(connections), std::move(may_drain),
                               std::move(open));
    if (result)
        TAVIRIN_LOG(trace, main_log_target, "api server stopped with no error");
    else
        TAVIRIN_LOG(trace, main_log_target, "api server stopped with error {}",
                    error_display(result.error()));
    co_return result;
}

}  // namespace tavirin::process
