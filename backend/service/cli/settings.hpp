#pragma once
// The eight settings methods of the control service.
//
// Each first waits until the user data is loaded (or the back end stops): a call that came
// earlier would otherwise answer a value that the load is about to replace, or have its change
// overwritten by it. Such calls are delayed, never failed.

#include <asio/awaitable.hpp>

#include "cli.pb.h"
#include "core/result.hpp"
#include "core/storage.hpp"
#include "service/cli/cli_service.hpp"
#include "vocabulary.pb.h"

namespace tavirin::service::cli {

// Completes once `settings_loaded` reads true, or at the stop signal.
asio::awaitable<void> wait_settings_loaded(const Storage& storage);

asio::awaitable<Result<::cli::SetNameRep>> set_name(const CliService& service,
                                                    ::cli::SetNameReq request);
// Invariant when the interface is missing or its address or prefix is not IPv4; nothing changes.
asio::awaitable<Result<::cli::SetNetworkInterfaceRep>> set_network_interface(
    const CliService& service, ::cli::SetNetworkInterfaceReq request);
asio::awaitable<Result<::voc::None>> set_prevent_screen_lock(const CliService& service,
                                                             ::voc::Bool request);
// The chosen folder, else the platform's default.
asio::awaitable<Result<::cli::DownloadsDirRep>> downloads_dir(const CliService& service,
                                                              ::voc::None request);
// An absent folder clears the setting.
asio::awaitable<Result<::voc::None>> set_downloads_dir(const CliService& service,
                                                       ::cli::SetDownloadsDirReq request);
// Answers the flag's previous value.
asio::awaitable<Result<::voc::Bool>> set_name_is_asked(const CliService& service,
                                                       ::voc::Bool request);
asio::awaitable<Result<::voc::None>> set_confirm_incoming_file_removal(const CliService& service,
                                                                       ::voc::Bool request);
asio::awaitable<Result<::voc::Bool>> confirm_incoming_file_removal(const CliService& service,
                                                                   ::voc::None request);

}  // namespace tavirin::service::cli
