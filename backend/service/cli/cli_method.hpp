#pragma once
// The method table of the control service: 25 paths, matched exactly.

#include <optional>
#include <string_view>

namespace tavirin::service::cli {

enum class CliMethod {
    SetName,
    NameStateFlow,
    SetNetworkInterface,
    NetworkInterfaceStateFlow,
    NetworkInterfacesStateFlow,
    PeersStateFlow,
    ChatStateFlow,
    PauseIncomingFile,
    ResumeIncomingFile,
    RemoveIncomingFile,
    PauseOutgoingFile,
    ResumeOutgoingFile,
    RemoveOutgoingFile,
    SendFile,
    SendText,
    PingSweep,
    Faq,
    SetPreventScreenLock,
    PreventScreenLockStateFlow,
    DownloadsDir,
    SetDownloadsDir,
    DownloadsDirStateFlow,
    SetNameIsAsked,
    SetConfirmIncomingFileRemoval,
    ConfirmIncomingFileRemoval,
};

// The method of a request path. The query, if any, is no part of the path; the rest must equal
// "/cli.Cli/" and a method name byte for byte: no case folding, decoding or trailing slash.
std::optional<CliMethod> cli_method(std::string_view path);

}  // namespace tavirin::service::cli
