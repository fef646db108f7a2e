#include "rpc/rpc.hpp"

#include <fmt/format.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>
#include <spdlog/spdlog.h>

#include <QCoreApplication>
#include <QMessageBox>
#include <chrono>

namespace tavirin::rpc {
namespace {

// The back end's control server needs a moment after its first start; beyond this it is not
// coming.
constexpr auto connect_wait = std::chrono::seconds(5);

std::shared_ptr<grpc::Channel> make_channel(std::uint16_t port) {
    grpc::ChannelArguments args;
    // "localhost" may resolve to ::1 first, and gRPC would otherwise honour http_proxy from the
    // environment for a connection that must stay on this machine.
    args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
    // The channel carries only our own back end's answers, and a chat of large texts is far
    // beyond gRPC's 4 MiB default: no limit here (protobuf itself cannot encode 2 GiB).
    args.SetMaxReceiveMessageSize(-1);
    return grpc::CreateCustomChannel(fmt::format("ipv4:127.0.0.1:{}", port),
                                     grpc::InsecureChannelCredentials(), args);
}

// One deadline for the whole wait: repeated state changes do not extend it.
bool wait_until_ready(grpc::Channel& channel) {
    const auto deadline = std::chrono::system_clock::now() + connect_wait;
    auto state = channel.GetState(true);
    while (state != GRPC_CHANNEL_READY) {
        if (!channel.WaitForStateChange(state, deadline)) return false;
        state = channel.GetState(true);
    }
    return true;
}

void report_unreachable(std::uint16_t port) {
    QMessageBox::critical(
        nullptr, QString(),
        QCoreApplication::translate(
            "tavirin::rpc::Rpc",
            "Failed to connect to backend, aborting. Ensure port %1 is free and try again.")
            .arg(port),
        QMessageBox::Ok);
    // Takes effect once the event loop runs: the window never becomes usable, and its normal
    // shutdown (which stops the back end) still follows. A failed start is not a success.
    if (auto* app = QCoreApplication::instance()) {
        QMetaObject::invokeMethod(
            app, [] { QCoreApplication::exit(1); }, Qt::QueuedConnection);
    }
}

}  // namespace

std::shared_ptr<Rpc> Rpc::create(const PortSource& backend_port) {
    const std::uint16_t port = backend_port();
    spdlog::trace("connecting to backend port {}", port);
    auto channel = make_channel(port);
    if (wait_until_ready(*channel)) {
        spdlog::trace("connected");
    } else {
        report_unreachable(port);
    }
    return std::shared_ptr<Rpc>(new Rpc(cli::Cli::NewStub(channel)));
}

template <class Req, class Rep>
std::shared_ptr<Reply> Rpc::unary(UnaryMethod<Req, Rep> method, const Req& req) {
    auto* stub = stub_.get();
    Reply::CallFn<Rep> call = [stub, method, req](grpc::ClientContext* context, Rep* rep) {
        return (stub->*method)(context, req, rep);
    };
    return Reply::make<Rep>(shared_from_this(), std::make_unique<grpc::ClientContext>(),
                            std::move(call));
}

template <class Req, class Rep>
std::shared_ptr<Stream> Rpc::open(StreamMethod<Req, Rep> method) {
    auto context = std::make_unique<grpc::ClientContext>();
    auto reader = (stub_.get()->*method)(context.get(), Req());
    return Stream::make<Rep>(shared_from_this(), std::move(context), std::move(reader));
}

std::shared_ptr<Reply> Rpc::set_network_interface(const cli::SetNetworkInterfaceReq& req) {
    return unary(&cli::Cli::Stub::SetNetworkInterface, req);
}
std::shared_ptr<Reply> Rpc::pause_incoming_file(const cli::PauseFileReq& req) {
    return unary(&cli::Cli::Stub::PauseIncomingFile, req);
}
std::shared_ptr<Reply> Rpc::resume_incoming_file(const cli::ResumeFileReq& req) {
    return unary(&cli::Cli::Stub::ResumeIncomingFile, req);
}
std::shared_ptr<Reply> Rpc::remove_incoming_file(const cli::RemoveFileReq& req) {
    return unary(&cli::Cli::Stub::RemoveIncomingFile, req);
}
std::shared_ptr<Reply> Rpc::pause_outgoing_file(const cli::PauseFileReq& req) {
    return unary(&cli::Cli::Stub::PauseOutgoingFile, req);
}
std::shared_ptr<Reply> Rpc::resume_outgoing_file(const cli::ResumeFileReq& req) {
    return unary(&cli::Cli::Stub::ResumeOutgoingFile, req);
}
std::shared_ptr<Reply> Rpc::remove_outgoing_file(const cli::RemoveFileReq& req) {
    return unary(&cli::Cli::Stub::RemoveOutgoingFile, req);
}
std::shared_ptr<Reply> Rpc::send_file(const cli::SendFileReq& req) {
    return unary(&cli::Cli::Stub::SendFile, req);
}
std::shared_ptr<Reply> Rpc::send_text(const cli::SendTextReq& req) {
    return unary(&cli::Cli::Stub::SendText, req);
}
std::shared_ptr<Reply> Rpc::faq(const cli::FaqReq& req) {
    return unary(&cli::Cli::Stub::Faq, req);
}
std::shared_ptr<Reply> Rpc::downloads_dir(const voc::None& req) {
    return unary(&cli::Cli::Stub::DownloadsDir, req);
}
std::shared_ptr<Reply> Rpc::set_downloads_dir(const cli::SetDownloadsDirReq& req) {
    return unary(&cli::Cli::Stub::SetDownloadsDir, req);
}
std::shared_ptr<Reply> Rpc::set_name_is_asked(const voc::Bool& req) {
    return unary(&cli::Cli::Stub::SetNameIsAsked, req);
}
std::shared_ptr<Reply> Rpc::set_confirm_incoming_file_removal(const voc::Bool& req) {
    return unary(&cli::Cli::Stub::SetConfirmIncomingFileRemoval, req);
}
std::shared_ptr<Reply> Rpc::confirm_incoming_file_removal(const voc::None& req) {
    return unary(&cli::Cli::Stub::ConfirmIncomingFileRemoval, req);
}

std::shared_ptr<Stream> Rpc::name_state_flow() {
    return open(&cli::Cli::Stub::NameStateFlow);
}
std::shared_ptr<Stream> Rpc::network_interface_state_flow() {
    return open(&cli::Cli::Stub::NetworkInterfaceStateFlow);
}
std::shared_ptr<Stream> Rpc::network_interfaces_state_flow() {
    return open(&cli::Cli::Stub::NetworkInterfacesStateFlow);
}
std::shared_ptr<Stream> Rpc::peers_state_flow() {
    return open(&cli::Cli::Stub::PeersStateFlow);
}

}  // namespace tavirin::rpc
