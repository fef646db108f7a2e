#include "service/cli/settings.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "async/blocking.hpp"
#include "async/select.hpp"
#include "core/device_name.hpp"
#include "core/vocabulary_conv.hpp"

namespace tavirin::service::cli {

namespace {

// Only an interface the machine lists now, by name and address: a made-up one would leave
// every listener on an address that is not ours until the next start.
asio::awaitable<Result<void>> check_listed_interface(OsServices& os,
                                                     const NetworkInterface& wanted) {
    auto listed = co_await os.list_interfaces();
    if (!listed) co_return TaError::user_friendly("the network interfaces cannot be listed");
    for (const NetworkInterface& interface : *listed) {
        if (interface.name == wanted.name && interface.inet == wanted.inet)
            co_return Result<void>{};
    }
    co_return TaError::user_friendly(fmt::format("no network interface {} with address {}/{}",
                                                 wanted.name, wanted.inet.address.to_string(),
                                                 wanted.inet.prefix_len));
}

// Creates a file in `folder` and lets it go again, as a receive's partial file would be created
// there. The rights alone do not tell: root passes over the mode bits, yet a read-only mount or
// a kernel folder still refuses it.
std::error_code try_create_file(const std::filesystem::path& folder) {
    // An unnamed file leaves no trace; where the file system makes none, a named one is removed
    // at once.
    int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR)) {
        std::string name = (folder / ".tavirin-check-XXXXXX").string();
        fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd >= 0) ::unlink(name.c_str());
    }
    if (fd < 0) return {errno, std::system_category()};
    ::close(fd);
    return {};
}

// Every incoming file is written into this folder: it must be an absolute path to a folder that
// files can be created in, made here (parents too) when it is not there yet.
asio::awaitable<Result<void>> check_downloads_dir(const Uri& dir) {
    const std::string* path = dir.path();
    if (path == nullptr || !std::filesystem::path(*path).is_absolute()) {
        co_return TaError::user_friendly("the downloads folder must be an absolute path");
    }
    // A local, not a temporary of the co_await expression (a g++ 12 trap).
    auto make = [folder = std::filesystem::path(*path)] {
        std::error_code error;
        std::filesystem::create_directories(folder, error);
        if (!error && !std::filesystem::is_directory(folder, error) && !error)
            error = std::make_error_code(std::errc::not_a_directory);
        if (error) return fmt::format("the downloads folder cannot be made, {}", error.message());
        error = try_create_file(folder);
        if (error) {
            return fmt::format("no file can be created in the downloads folder, {}",
                               error.message());
        }
        return std::string();
    };
    auto refused = co_await async::spawn_blocking(std::move(make));
    if (!refused) co_return TaError::user_friendly("the downloads folder cannot be made");
    if (!refused->empty()) co_return TaError::user_friendly(std::move(*refused));
    co_return Result<void>{};
}

}  // namespace

asio::awaitable<void> wait_settings_loaded(const Storage& storage) {
    auto loaded = storage.subscribe_settings_loaded();
    if (loaded.get()) co_return;
    auto wait = async::select(loaded.wait_for([](bool value) { return value; }),
                              storage.terminate_signal().wait());
    co_await std::move(wait);
}

asio::awaitable<Result<::cli::SetNameRep>> set_name(const CliService& service,
                                                    ::cli::SetNameReq request) {
    // Refused whole rather than cut: the user sees why, and the name stays theirs to shorten.
    if (request.name().size() > max_device_name_len) {
        co_return TaError::user_friendly(
            fmt::format("the name is longer than {} bytes", max_device_name_len));
    }
    co_await wait_settings_loaded(*service.storage);
    service.storage->set_name(std::move(*request.mutable_name()));
    co_return ::cli::SetNameRep();
}

asio::awaitable<Result<::cli::SetNetworkInterfaceRep>> set_network_interface(
    const CliService& service, ::cli::SetNetworkInterfaceReq request) {
    if (!request.has_inner()) {
        co_return TaError::invariant("network interface is required");
    }
    auto interface = network_interface_from_proto(std::move(*request.mutable_inner()));
    if (!interface) co_return std::move(interface).error();
    auto listed = co_await check_listed_interface(*service.storage->os_services(), *interface);
    if (!listed) co_return std::move(listed).error();
    co_await wait_settings_loaded(*service.storage);
    service.storage->set_current_interface(std::move(interface).value());
    co_return ::cli::SetNetworkInterfaceRep();
}

asio::awaitable<Result<::voc::None>> set_prevent_screen_lock(const CliService& service,
                                                             ::voc::Bool request) {
    co_await wait_settings_loaded(*service.storage);
    service.storage->set_prevent_screen_lock(request.inner());
    co_return ::voc::None();
}

asio::awaitable<Result<::cli::DownloadsDirRep>> downloads_dir(const CliService& service,
                                                              ::voc::None) {
    co_await wait_settings_loaded(*service.storage);
    ::cli::DownloadsDirRep reply;
    *reply.mutable_inner() = uri_to_proto(service.storage->downloads_dir());
    co_return reply;
}

asio::awaitable<Result<::voc::None>> set_downloads_dir(const CliService& service,
                                                       ::cli::SetDownloadsDirReq request) {
    std::optional<Uri> dir;
    if (request.has_inner()) dir = uri_from_proto(request.inner());
    if (dir) {
        auto usable = co_await check_downloads_dir(*dir);
        if (!usable) co_return std::move(usable).error();
    }
    co_await wait_settings_loaded(*service.storage);
    service.storage->set_downloads_dir(std::move(dir));
    co_return ::voc::None();
}

asio::awaitable<Result<::voc::Bool>> set_name_is_asked(const CliService& service,
                                                       ::voc::Bool request) {
    co_await wait_settings_loaded(*service.storage);
    ::voc::Bool reply;
    reply.set_inner(service.storage->set_name_is_asked(request.inner()));
    co_return reply;
}

asio::awaitable<Result<::voc::None>> set_confirm_incoming_file_removal(const CliService& service,
                                                                       ::voc::Bool request) {
    co_await wait_settings_loaded(*service.storage);
    service.storage->set_confirm_incoming_file_removal(request.inner());
    co_return ::voc::None();
}

asio::awaitable<Result<::voc::Bool>> confirm_incoming_file_removal(const CliService& service,
                                                                   ::voc::None) {
    co_await wait_settings_loaded(*service.storage);
    ::voc::Bool reply;
    reply.set_inner(service.storage->confirm_incoming_file_removal());
    co_return reply;
}

}  // namespace tavirin::service::cli
