#pragma once
// The front end's handle on the control service: the one channel of the process and the
// generated stub, with one method per unary call the window makes and an opener per stream.
// Nothing runs before the caller has connected to the returned object and started it.

#include <cstdint>
#include <functional>
#include <memory>

#include "cli.grpc.pb.h"
#include "rpc/reply.hpp"
#include "rpc/stream.hpp"

namespace tavirin::rpc {

// Where the control port comes from: the back end's `backend_get_port` in the program (its
// first call starts the back end), a fake server's port in tests.
using PortSource = std::function<std::uint16_t()>;

class Rpc : public std::enable_shared_from_this<Rpc> {
public:
    // Connects to 127.0.0.1 at the port, waiting at most 5 s for the channel to become ready.
    // When it does not, shows a critical message box and makes the application's event loop
    // end with status 1 as soon as it starts; the Rpc is returned all the same so that the
    // caller's construction can complete.
    static std::shared_ptr<Rpc> create(const PortSource& backend_port);

    std::shared_ptr<Reply> set_network_interface(const cli::SetNetworkInterfaceReq& req);
    std::shared_ptr<Reply> pause_incoming_file(const cli::PauseFileReq& req);
    std::shared_ptr<Reply> resume_incoming_file(const cli::ResumeFileReq& req);
    std::shared_ptr<Reply> remove_incoming_file(const cli::RemoveFileReq& req);
    std::shared_ptr<Reply> pause_outgoing_file(const cli::PauseFileReq& req);
    std::shared_ptr<Reply> resume_outgoing_file(const cli::ResumeFileReq& req);
    std::shared_ptr<Reply> remove_outgoing_file(const cli::RemoveFileReq& req);
    std::shared_ptr<Reply> send_file(const cli::SendFileReq& req);
    std::shared_ptr<Reply> send_text(const cli::SendTextReq& req);
    std::shared_ptr<Reply> faq(const cli::FaqReq& req);
    std::shared_ptr<Reply> downloads_dir(const voc::None& req);
    std::shared_ptr<Reply> set_downloads_dir(const cli::SetDownloadsDirReq& req);
    std::shared_ptr<Reply> set_name_is_asked(const voc::Bool& req);
    std::shared_ptr<Reply> set_confirm_incoming_file_removal(const voc::Bool& req);
    std::shared_ptr<Reply> confirm_incoming_file_removal(const voc::None& req);

    // Each opens its stream on the calling thread (blocking until the request is handed to the
    // channel, not until the first message).
    std::shared_ptr<Stream> name_state_flow();
    std::shared_ptr<Stream> network_interface_state_flow();
    std::shared_ptr<Stream> network_interfaces_state_flow();
    std::shared_ptr<Stream> peers_state_flow();

    // For the calls made without a Reply or Stream of this class: SetName, blocking, and
    // ChatStateFlow, wrapped with Stream::make. Safe to share between threads.
    cli::Cli::Stub& stub() const { return *stub_; }

private:
    explicit Rpc(std::unique_ptr<cli::Cli::Stub> stub) : stub_(std::move(stub)) {}

    template <class Req, class Rep>
    using UnaryMethod = grpc::Status (cli::Cli::Stub::*)(grpc::ClientContext*, const Req&, Rep*);
    template <class Req, class Rep>
    using StreamMethod = std::unique_ptr<grpc::ClientReader<Rep>> (cli::Cli::Stub::*)(
        grpc::ClientContext*, const Req&);

    template <class Req, class Rep>
    std::shared_ptr<Reply> unary(UnaryMethod<Req, Rep> method, const Req& req);
    template <class Req, class Rep>
    std::shared_ptr<Stream> open(StreamMethod<Req, Rep> method);

    std::unique_ptr<cli::Cli::Stub> stub_;
};

}  // namespace tavirin::rpc
