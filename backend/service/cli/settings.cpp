#include "service/cli/settings.hpp"

#include "async/select.hpp"
#include "core/vocabulary_conv.hpp"

namespace tavirin::service::cli {

asio::awaitable<void> wait_settings_loaded(const Storage& storage) {
    auto loaded = storage.subscribe_settings_loaded();
    if (loaded.get()) co_return;
    auto wait = async::select(loaded.wait_for([](bool value) { return value; }),
                              storage.terminate_signal().wait());
    co_await std::move(wait);
}

asio::awaitable<Result<::cli::SetNameRep>> set_name(const CliService& service,
                                                    ::cli::SetNameReq request) {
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
