/*
 * Answers the pause, resume and remove calls of the control service. Each method first waits until
 * the settings are loaded, then passes the request's id to the step for its direction and turns
 * the outcome into an empty reply or an error. Pauses, and the removal of an outgoing record, have
 * no failure to report, while resumes and the removal of an incoming record do.
 */
#include "service/cli/transfer_methods.hpp"

#include "service/cli/settings.hpp"
#include "service/cli/transfer_control.hpp"

namespace tavirin::service::cli {

asio::awaitable<Result<::cli::PauseFileRep>> pause_outgoing_file(const CliService& service,
                                                                 ::cli::PauseFileReq request) {
    // The wait comes before the step in each method, so that no record is touched while the
    // settings are still loading.
    co_await wait_settings_loaded(*service.storage);
    // The reply means that the pause was written down and Stopping requested, not that the
    // transfer has stopped. An unknown id gets the same reply.
    pause_outgoing_transfer(*service.storage, request.id());
    co_return ::cli::PauseFileRep();
}

asio::awaitable<Result<::cli::PauseFileRep>> pause_incoming_file(const CliService& service,
                                                                 ::cli::PauseFileReq request) {
    co_await wait_settings_loaded(*service.storage);
    pause_incoming_transfer(*service.storage, request.id());
    co_return ::cli::PauseFileRep();
}

asio::awaitable<Result<::cli::ResumeFileRep>> resume_outgoing_file(const CliService& service,
                                                                   ::cli::ResumeFileReq request) {
    co_await wait_settings_loaded(*service.storage);
    // With neither an api2 device nor an early refusal, this await spans the whole send.
    auto resumed =
        co_await resume_outgoing_transfer(service.storage, request.id(), service.chunk_size,
                                          service.peer_port, service.peer_connect_limit);
    if (!resumed) co_return std::move(resumed).error();
    co_return ::cli::ResumeFileRep();
}

asio::awaitable<api::CallResult<::cli::ResumeFileRep>> resume_incoming_file(
    const CliService& service, ::cli::ResumeFileReq request) {
    co_await wait_settings_loaded(*service.storage);
    IncomingResumeOutcome outcome = co_await resume_incoming_transfer(
        service.storage, request.id(), service.peer_port, service.peer_connect_limit);
    // At most one of peer_status and error is set. The peer's status goes out as it is, whereas an
    // error of our own must first become a status.
    if (outcome.peer_status) co_return std::move(*outcome.peer_status);
    if (outcome.error) co_return status_from_error(*outcome.error);
    co_return ::cli::ResumeFileRep();
}

asio::awaitable<Result<::cli::RemoveFileRep>> remove_outgoing_file(const CliService& service,
                                                                   ::cli::RemoveFileReq request) {
    co_await wait_settings_loaded(*service.storage);
    remove_outgoing_transfer(*service.storage, request.id());
    co_return ::cli::RemoveFileRep();
}

asio::awaitable<Result<::cli::RemoveFileRep>> remove_incoming_file(const CliService& service,
                                                                   ::cli::RemoveFileReq request) {
    co_await wait_settings_loaded(*service.storage);
    auto removed = co_await remove_incoming_transfer(service.storage, request.id());
    // Two layers: an empty optional means that no record had the id, which counts as success. A
    // failed Result inside concerns the partial file, and the record's own removal has run by
    // then.
    if (removed && !*removed) co_return std::move(*removed).error();
    co_return ::cli::RemoveFileRep();
}

}  // namespace tavirin::service::cli
