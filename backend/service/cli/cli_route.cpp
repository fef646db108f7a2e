/*
 * Takes a call of the control service from its arrival to its handler. cli_route packs the service
 * and the caller check into a callable; for each call, route_call refuses callers that were not
 * admitted, looks up the path, and pairs the method with its message types, its handler and either
 * run_unary or run_stream. Those two read the request, run the handler and end the call, so
 * route_call itself finishes a call only when it refuses it.
 */
#include "service/cli/cli_route.hpp"

#include "service/cli/call_steps.hpp"
#include "service/cli/cli_method.hpp"
#include "service/cli/faq.hpp"
#include "service/cli/ping_sweep.hpp"
#include "service/cli/sending.hpp"
#include "service/cli/settings.hpp"
#include "service/cli/state_flows.hpp"
#include "service/cli/transfer_methods.hpp"

namespace tavirin::service::cli {

namespace {

// The pointers are taken by value so that the coroutine's frame keeps the service and the check
// alive across each suspension, however long a stream runs. Neither may be null, as both are
// dereferenced untested.
asio::awaitable<void> route_call(std::shared_ptr<const CliService> service,
                                 std::shared_ptr<const CallerCheck> check,
                                 std::shared_ptr<ServerCall> call) {
    // Checked before the path, so a refused caller gets the same status for known and unknown
    // methods, and its request body is not read.
    if (!check->admitted(call->peer())) {
        call->finish(grpc::Status(grpc::StatusCode::PERMISSION_DENIED, caller_refused_text));
        co_return;
    }
    const auto method = cli_method(call->method());
    if (!method) {
        call->finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, ""));
        co_return;
    }
    // The lambdas below capture this reference by reference. That holds because each helper is
    // awaited to its end while this frame, and with it the service pointer, still exists.
    const CliService& s = *service;
    using M = CliMethod;
    // Without a default, a compiler that checks enum switches can point out a method that has no
    // case. Such a call would fall out of the switch with nothing here to finish it.
    switch (*method) {
        case M::SetName:
            // The message types are spelled out because a generic lambda gives nothing to deduce
            // them from: the first is what the body is decoded into, the second what the handler's
            // answer is converted to.
            co_await run_unary<::cli::SetNameReq, ::cli::SetNameRep>(
                call, [&](auto request) { return set_name(s, std::move(request)); });
            break;
        case M::SetNetworkInterface:
            co_await run_unary<::cli::SetNetworkInterfaceReq, ::cli::SetNetworkInterfaceRep>(
                call, [&](auto request) { return set_network_interface(s, std::move(request)); });
            break;
        case M::SetPreventScreenLock:
            co_await run_unary<::voc::Bool, ::voc::None>(
                call, [&](auto request) { return set_prevent_screen_lock(s, std::move(request)); });
            break;
        case M::DownloadsDir:
            // A request without content must still arrive as one message, which may be zero bytes
            // long; a body with no message at all is answered with INTERNAL before the handler
            // runs.
            co_await run_unary<::voc::None, ::cli::DownloadsDirRep>(
                call, [&](auto request) { return downloads_dir(s, std::move(request)); });
            break;
        case M::SetDownloadsDir:
            co_await run_unary<::cli::SetDownloadsDirReq, ::voc::None>(
                call, [&](auto request) { return set_downloads_dir(s, std::move(request)); });
            break;
        case M::SetNameIsAsked:
            // This setter replies with a Bool, unlike the other two that take one, which reply
            // with None.
            co_await run_unary<::voc::Bool, ::voc::Bool>(
                call, [&](auto request) { return set_name_is_asked(s, std::move(request)); });
            break;
        case M::SetConfirmIncomingFileRemoval:
            co_await run_unary<::voc::Bool, ::voc::None>(call, [&](auto request) {
                return set_confirm_incoming_file_removal(s, std::move(request));
            });
            break;
        case M::ConfirmIncomingFileRemoval:
            co_await run_unary<::voc::None, ::voc::Bool>(call, [&](auto request) {
                return confirm_incoming_file_removal(s, std::move(request));
            });
            break;
        case M::NameStateFlow:
            // A stream handler is not awaited: it returns at once with a stream or an error
            // status. The request it sees by reference lives in run_stream's frame until the
            // stream ends.
            co_await run_stream<::cli::NameReq>(
                call, [&](const auto& request) { return name_state_flow(s, request); });
            break;
        case M::NetworkInterfaceStateFlow:
            co_await run_stream<::cli::NetworkInterfaceReq>(call, [&](const auto& request) {
                return network_interface_state_flow(s, request);
            });
            break;
        case M::NetworkInterfacesStateFlow:
            co_await run_stream<::cli::NetworkInterfacesReq>(call, [&](const auto& request) {
                return network_interfaces_state_flow(s, request);
            });
            break;
        case M::PeersStateFlow:
            co_await run_stream<::cli::PeersReq>(
                call, [&](const auto& request) { return peers_state_flow(s, request); });
            break;
        case M::ChatStateFlow:
            co_await run_stream<::cli::ChatReq>(
                call, [&](const auto& request) { return chat_state_flow(s, request); });
            break;
        case M::PreventScreenLockStateFlow:
            co_await run_stream<::voc::None>(call, [&](const auto& request) {
                return prevent_screen_lock_state_flow(s, request);
            });
            break;
        case M::DownloadsDirStateFlow:
            co_await run_stream<::voc::None>(
                call, [&](const auto& request) { return downloads_dir_state_flow(s, request); });
            break;
        case M::SendFile:
            // The handler is awaited before the reply goes out, so the client waits for as long as
            // send_file takes to answer.
            co_await run_unary<::cli::SendFileReq, ::cli::SendFileRep>(
                call, [&](auto request) { return send_file(s, std::move(request)); });
            break;
        case M::SendText:
            co_await run_unary<::cli::SendTextReq, ::cli::SendTextRep>(
                call, [&](auto request) { return send_text(s, std::move(request)); });
            break;
        case M::PauseIncomingFile:
            // Pausing, resuming and removing use the same message types for incoming and outgoing
            // files. Only the case tells the directions apart, so the types would not reveal a
            // swapped handler.
            co_await run_unary<::cli::PauseFileReq, ::cli::PauseFileRep>(
                call, [&](auto request) { return pause_incoming_file(s, std::move(request)); });
            break;
        case M::ResumeIncomingFile:
            co_await run_unary<::cli::ResumeFileReq, ::cli::ResumeFileRep>(
                call, [&](auto request) { return resume_incoming_file(s, std::move(request)); });
            break;
        case M::RemoveIncomingFile:
            co_await run_unary<::cli::RemoveFileReq, ::cli::RemoveFileRep>(
                call, [&](auto request) { return remove_incoming_file(s, std::move(request)); });
            break;
        case M::PauseOutgoingFile:
            co_await run_unary<::cli::PauseFileReq, ::cli::PauseFileRep>(
                call, [&](auto request) { return pause_outgoing_file(s, std::move(request)); });
            break;
        case M::ResumeOutgoingFile:
            co_await run_unary<::cli::ResumeFileReq, ::cli::ResumeFileRep>(
                call, [&](auto request) { return resume_outgoing_file(s, std::move(request)); });
            break;
        case M::RemoveOutgoingFile:
            co_await run_unary<::cli::RemoveFileReq, ::cli::RemoveFileRep>(
                call, [&](auto request) { return remove_outgoing_file(s, std::move(request)); });
            break;
        case M::PingSweep:
            // Replies are pulled one at a time, so the sweep's stream is asked for its next result
            // only after the client's connection has taken the last.
            co_await run_stream<::cli::PingSweepReq>(
                call, [&](const auto& request) { return ping_sweep(s, request); });
            break;
        case M::Faq:
            co_await run_unary<::cli::FaqReq, ::cli::FaqRep>(
                call, [&](auto request) { return faq(s, std::move(request)); });
            break;
    }
}

}  // namespace

api::CallRoute cli_route(std::shared_ptr<const CliService> service,
                         std::shared_ptr<const CallerCheck> check) {
    // The route may be called many times, so it keeps its own pointers and passes copies to each
    // call; only the call itself is moved on.
    return [service, check](std::shared_ptr<ServerCall> call) {
        return route_call(service, check, std::move(call));
    };
}

}  // namespace tavirin::service::cli
