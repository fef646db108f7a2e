/*
 * Declares the control service's transfer calls as coroutines that own their request but only
 * borrow the service, so the CliService must outlive every call: the bodies read it again after
 * their first wait.
 */
#pragma once
// The six transfer methods of the control service (transfer_control.hpp holds their steps).
// Every reply is empty; ResumeIncomingFile passes a peer's failure status on unchanged.

#include <asio/awaitable.hpp>

#include "cli.pb.h"
#include "core/result.hpp"
#include "service/api/call_result.hpp"
#include "service/cli/cli_service.hpp"

namespace tavirin::service::cli {

asio::awaitable<Result<::cli::PauseFileRep>> pause_outgoing_file(const CliService& service,
                                                                 ::cli::PauseFileReq request);
asio::awaitable<Result<::cli::PauseFileRep>> pause_incoming_file(const CliService& service,
                                                                 ::cli::PauseFileReq request);
// Succeeds also when a later pause overtakes the resume or when the background resumers take it
// over, so an empty reply does not prove that the file was sent.
asio::awaitable<Result<::cli::ResumeFileRep>> resume_outgoing_file(const CliService& service,
                                                                   ::cli::ResumeFileReq request);
// CallResult instead of Result, because a failure here may be a ready gRPC status.
asio::awaitable<api::CallResult<::cli::ResumeFileRep>> resume_incoming_file(
    const CliService& service, ::cli::ResumeFileReq request);
asio::awaitable<Result<::cli::RemoveFileRep>> remove_outgoing_file(const CliService& service,
                                                                   ::cli::RemoveFileReq request);
// An id without a record is a success.
asio::awaitable<Result<::cli::RemoveFileRep>> remove_incoming_file(const CliService& service,
                                                                   ::cli::RemoveFileReq request);

}  // namespace tavirin::service::cli
