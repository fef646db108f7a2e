/*
 * Adapts the executor's settings commands to the control service: a request is passed to the
 * matching cli function on a short-lived CliService, and the outcome is dropped, logged or packed
 * into a message. Functions ending in _pub give the caller nothing back, while those ending in
 * _req return the message for the caller to queue. whats_new_req is the exception that works on
 * Storage directly, once the settings are loaded.
 */
#include "service/cli2/settings_commands.hpp"

#include "core/changelog.hpp"
#include "core/ta_error.hpp"
#include "net/log.hpp"
#include "service/cli/settings.hpp"
#include "service/cli2/cli2_task.hpp"

namespace tavirin::service::cli2 {
namespace {

// Chunk size and port stay at their defaults. The callers use the result as a temporary inside a
// co_await expression, where it lives until the awaited call has completed.
cli::CliService control(std::shared_ptr<Storage> storage) {
    return cli::CliService{std::move(storage)};
}

}  // namespace

asio::awaitable<void> set_name_pub(std::shared_ptr<Storage> storage, std::string name) {
    ::cli::SetNameReq request;
    request.set_name(std::move(name));
    auto done = co_await cli::set_name(control(std::move(storage)), std::move(request));
    (void)done;
}

asio::awaitable<void> set_network_interface_pub(std::shared_ptr<Storage> storage,
                                                ::voc::NetworkInterface interface) {
    ::cli::SetNetworkInterfaceReq request;
    *request.mutable_inner() = std::move(interface);
    auto done =
        co_await cli::set_network_interface(control(std::move(storage)), std::move(request));
    // The log line is the only report of a failure, since the caller is given no result.
    if (!done) {
        TAVIRIN_LOG(error, cli2_log_target, "network interface not set, {}",
                    error_display(done.error()));
    }
}

asio::awaitable<void> set_downloads_dir_pub(std::shared_ptr<Storage> storage,
                                            ::voc::OptionalUri location) {
    ::cli::SetDownloadsDirReq request;
    // The field is touched only for a present location: calling mutable_inner regardless would
    // create an empty Uri and mark it as set, and the absence that clears the setting would be
    // lost.
    if (location.has_inner()) *request.mutable_inner() = std::move(*location.mutable_inner());
    auto done = co_await cli::set_downloads_dir(control(std::move(storage)), std::move(request));
    (void)done;
}

asio::awaitable<::cli2::Cli2Message> downloads_dir_req(std::shared_ptr<Storage> storage) {
    auto dir = co_await cli::downloads_dir(control(std::move(storage)), ::voc::None());
    ::cli2::Cli2Message answer;
    // The control service's path has no failure.
    if (dir) *answer.mutable_downloads_dir_rep()->mutable_inner() = dir->inner();
    co_return answer;
}

asio::awaitable<::cli2::Cli2Message> set_name_is_asked_req(std::shared_ptr<Storage> storage,
                                                           bool asked) {
    ::voc::Bool request;
    request.set_inner(asked);
    auto previous = co_await cli::set_name_is_asked(control(std::move(storage)), request);
    ::cli2::Cli2Message answer;
    // A failed call reads as false, because && stops before the empty result is dereferenced. If
    // the flag was true and asked is false, the answer is true.
    answer.set_set_name_is_asked_rep(previous && previous->inner());
    co_return answer;
}

asio::awaitable<void> set_confirm_incoming_file_removal_pub(std::shared_ptr<Storage> storage,
                                                            bool confirm) {
    ::voc::Bool request;
    request.set_inner(confirm);
    auto done =
        co_await cli::set_confirm_incoming_file_removal(control(std::move(storage)), request);
    (void)done;
}

asio::awaitable<::cli2::Cli2Message> confirm_incoming_file_removal_req(
    std::shared_ptr<Storage> storage) {
    auto flag =
        co_await cli::confirm_incoming_file_removal(control(std::move(storage)), ::voc::None());
    ::cli2::Cli2Message answer;
    // False stands for a cleared flag and for a failed call alike.
    answer.set_confirm_incoming_file_removal_rep(flag && flag->inner());
    co_return answer;
}

asio::awaitable<std::optional<::cli2::Cli2Message>> whats_new_req(
    std::shared_ptr<Storage> storage) {
    co_await cli::wait_settings_loaded(*storage);
    // Woken by the stop: the stored version is still to be loaded and must not be replaced.
    if (!storage->subscribe_settings_loaded().get()) co_return std::nullopt;
    // Fetches the old version and stores the current one in a single step, so a second request in
    // the same run is compared with the version stored here.
    const std::optional<Version> previous = storage->replace_last_run_version(current_version());
    ::cli2::Cli2Message answer;
    // Taken before the loop, so the Rep is present even when there is no entry to add.
    auto* slice = answer.mutable_whats_new_rep()->mutable_changelog_slice();
    for (auto& entry : collect_display_strings(changelog_since(previous))) {
        *slice->add_versions() = std::move(entry);
    }
    co_return answer;
}

}  // namespace tavirin::service::cli2
