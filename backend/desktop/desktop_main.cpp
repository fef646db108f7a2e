#include "desktop/desktop_main.hpp"

#include <cstdio>

#include "async/runtime.hpp"
#include "async/select.hpp"
#include "async/signal.hpp"
#include "async/task.hpp"
#include "core/storage.hpp"
#include "core/ta_error.hpp"
#include "desktop/already_running.hpp"
#include "desktop/descriptor_limit.hpp"
#include "desktop/desktop_os.hpp"
#include "desktop/folders.hpp"
#include "desktop/logger.hpp"
#include "net/log.hpp"
#include "process/backend_main.hpp"
#include "service/cli/backend_server.hpp"

namespace tavirin::desktop {
namespace {

// Any outcome of one receive ends the wait: a message, a lag, or no sender left.
asio::awaitable<void> first_outcome(ShutdownReceiver subscription) {
    auto received = co_await subscription.recv();
    (void)received;
}

}  // namespace

asio::awaitable<void> desktop_main(ShutdownSender& shutdown, ShutdownReceiver subscription,
                                   StartOutcome& outcome) {
    init_logger();
    if (const auto limit = raise_descriptor_limit()) {
        TAVIRIN_LOG(debug, "tavirin_desktop", "open descriptor limit {}", *limit);
    }
    auto os = std::make_shared<DesktopOs>();
    auto terminate =
        async::Signal::when(async::Handle::current(), first_outcome(std::move(subscription)));
    auto storage = std::make_shared<Storage>(terminate, os);
    os->set_storage(storage);

    // backend_main claims the data folder, loads the user data and tells the start only once the
    // control service listens: a start told good leaves nobody else answering on the control
    // port, and a port that cannot be had fails the start before the data folder is touched.
    // When the user's own instance holds the port and the folder, the failure says that the
    // program runs already, as the folder's lock would.
    service::cli::ListenReport listened =
        [&outcome, &store = *storage](const std::optional<TaError>& failure) {
            if (failure && own_instance_runs(service::cli::control_port, data_dir())) {
                TAVIRIN_LOG(error, "tavirin_desktop",
                            "this user's running instance holds the control port and the data "
                            "folder");
                outcome.decide(std::string(data_dir_in_use_text));
            } else if (failure) {
                outcome.decide(failure->text());
            } else {
                store.set_app_state(true);
            }
        };
    process::StartReport report =
        [&outcome, sender = shutdown](const std::optional<TaError>& failure) mutable {
            if (!failure) {
                outcome.decide(std::nullopt);
                return;
            }
            outcome.decide(failure->text());
            (void)sender.send(std::monostate{});
        };
    auto both = co_await async::join(
        service::cli::backend_server(shutdown, storage, service::cli::control_port,
                                     std::move(listened)),
        process::backend_main(storage, std::move(report)));
    (void)both;
    storage.reset();
    TAVIRIN_LOG(trace, "tavirin_desktop", "terminating");
}

void backend_thread_main(ShutdownSender shutdown, ShutdownReceiver subscription,
                         std::shared_ptr<StartOutcome> outcome) {
    auto runtime = async::Runtime::build();
    if (!runtime) {
        std::fputs("Failed building the Runtime\n", stderr);
        outcome->decide("Failed building the Runtime");
        return;
    }
    auto ended = async::block_on(runtime->handle(),
                                 desktop_main(shutdown, std::move(subscription), *outcome));
    (void)ended;
    runtime.reset();
    // Ended before its start was told: stopped by backend_terminate before the control service
    // listened or the user data was loaded.
    outcome->decide(std::string(stopped_before_start_text));
}

}  // namespace tavirin::desktop
