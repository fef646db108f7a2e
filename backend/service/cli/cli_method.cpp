/*
 * Turns a request path into its CliMethod by cutting off the query, requiring the service prefix
 * and searching a fixed table for the rest.
 */
#include "service/cli/cli_method.hpp"

#include <array>
#include <utility>

namespace tavirin::service::cli {

namespace {

using M = CliMethod;

// The size must match the entries. One entry too many does not compile, but one too few leaves a
// pair with an empty name and the enum's zero value, so the bare path "/cli.Cli/" would be taken
// for SetName.
constexpr std::array<std::pair<std::string_view, CliMethod>, 25> methods{{
    {"SetName", M::SetName},
    {"NameStateFlow", M::NameStateFlow},
    {"SetNetworkInterface", M::SetNetworkInterface},
    {"NetworkInterfaceStateFlow", M::NetworkInterfaceStateFlow},
    {"NetworkInterfacesStateFlow", M::NetworkInterfacesStateFlow},
    {"PeersStateFlow", M::PeersStateFlow},
    {"ChatStateFlow", M::ChatStateFlow},
    {"PauseIncomingFile", M::PauseIncomingFile},
    {"ResumeIncomingFile", M::ResumeIncomingFile},
    {"RemoveIncomingFile", M::RemoveIncomingFile},
    {"PauseOutgoingFile", M::PauseOutgoingFile},
    {"ResumeOutgoingFile", M::ResumeOutgoingFile},
    {"RemoveOutgoingFile", M::RemoveOutgoingFile},
    {"SendFile", M::SendFile},
    {"SendText", M::SendText},
    {"PingSweep", M::PingSweep},
    {"Faq", M::Faq},
    {"SetPreventScreenLock", M::SetPreventScreenLock},
    {"PreventScreenLockStateFlow", M::PreventScreenLockStateFlow},
    {"DownloadsDir", M::DownloadsDir},
    {"SetDownloadsDir", M::SetDownloadsDir},
    {"DownloadsDirStateFlow", M::DownloadsDirStateFlow},
    {"SetNameIsAsked", M::SetNameIsAsked},
    {"SetConfirmIncomingFileRemoval", M::SetConfirmIncomingFileRemoval},
    {"ConfirmIncomingFileRemoval", M::ConfirmIncomingFileRemoval},
}};

constexpr std::string_view service_prefix = "/cli.Cli/";

}  // namespace

std::optional<CliMethod> cli_method(std::string_view path) {
    // "/cli.Cli/Faq?x=1" becomes "/cli.Cli/Faq" here and "Faq" below, whereas "/cli.Cli/Faq/"
    // leaves "Faq/" and matches nothing.
    if (const auto query = path.find('?'); query != std::string_view::npos) {
        path = path.substr(0, query);
    }
    if (!path.starts_with(service_prefix)) return std::nullopt;
    const std::string_view name = path.substr(service_prefix.size());
    for (const auto& [method_name, method] : methods) {
        // Whole names are compared, since some begin with another: DownloadsDir and
        // DownloadsDirStateFlow.
        if (name == method_name) return method;
    }
    return std::nullopt;
}

}  // namespace tavirin::service::cli
