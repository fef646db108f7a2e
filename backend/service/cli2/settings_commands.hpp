#pragma once
// The executor's settings commands. They take the control service's own paths (waiting, like
// those, until the user data is loaded), so both fronts behave alike; only the answers travel
// as messages.

#include <asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "cli2.pb.h"
#include "core/storage.hpp"
#include "vocabulary.pb.h"

namespace tavirin::service::cli2 {

asio::awaitable<void> set_name_pub(std::shared_ptr<Storage> storage, std::string name);
// An interface that does not convert (no IPv4 address, a prefix above 32) changes nothing and
// is logged.
asio::awaitable<void> set_network_interface_pub(std::shared_ptr<Storage> storage,
                                                ::voc::NetworkInterface interface);
// An absent location clears the setting.
asio::awaitable<void> set_downloads_dir_pub(std::shared_ptr<Storage> storage,
                                            ::voc::OptionalUri location);
// DownloadsDirRep: the chosen folder, else the platform's default; always present.
asio::awaitable<::cli2::Cli2Message> downloads_dir_req(std::shared_ptr<Storage> storage);
// SetNameIsAskedRep with the flag's previous value.
asio::awaitable<::cli2::Cli2Message> set_name_is_asked_req(std::shared_ptr<Storage> storage,
                                                           bool asked);
asio::awaitable<void> set_confirm_incoming_file_removal_pub(std::shared_ptr<Storage> storage,
                                                            bool confirm);
// ConfirmIncomingFileRemovalRep with the flag.
asio::awaitable<::cli2::Cli2Message> confirm_incoming_file_removal_req(
    std::shared_ptr<Storage> storage);

// WhatsNewRep: the changelog entries strictly newer than the last-run version, which becomes
// this program's version; an empty list when none was stored. Waits for the user data to be
// loaded; nothing (and nothing changed) when the back end stops first.
asio::awaitable<std::optional<::cli2::Cli2Message>> whats_new_req(std::shared_ptr<Storage> storage);

}  // namespace tavirin::service::cli2
