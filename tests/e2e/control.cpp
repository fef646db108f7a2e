/*
 * Talks to the control service of a back end that lives in another network namespace.
 * Control::connect() opens the socket inside that namespace and builds a gRPC channel on it, then
 * probes the service before handing the Control out. Single requests go through unary(), which
 * bounds them with a deadline and leaves the caller just the status; error_text() turns that
 * status into readable words. The peer list and the chats come as streams wrapped in a Watch, and
 * the find functions search the views these deliver.
 */
#include "e2e/control.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grpcpp/create_channel_posix.h>
#include <grpcpp/support/channel_arguments.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <absl/strings/escaping.h>

#include "vocabulary.pb.h"

namespace tavirin::e2e {
namespace {

// The same port serves for all devices, because each network namespace has a loopback interface of
// its own.
constexpr std::uint16_t control_port = 37788;

// A TCP connection to the control port, opened on the calling thread; -1 when refused.
int connect_control() {
    // Close-on-exec keeps the connection from leaking into processes the test spawns later. The
    // connect itself blocks, so a refusal is known right here; the descriptor turns non-blocking
    // only afterwards, for gRPC's event loop.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(control_port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

// gRPC takes a wall clock time point as a deadline, hence the system clock here, while the retry
// loop in connect() measures with the steady one.
std::chrono::system_clock::time_point after(std::chrono::milliseconds limit) {
    return std::chrono::system_clock::now() + limit;
}

// A client context serves a single call, so a new one is made per request. The deadline turns a
// hung back end into a failed status instead of a hung test.
template <class Call>
grpc::Status unary(Call call, std::chrono::milliseconds limit = 20s) {
    grpc::ClientContext context;
    context.set_deadline(after(limit));
    return call(context);
}

}  // namespace

// The 128-bit id travels as two 64-bit halves, and from_proto() joins them again: an id with upper
// half 10 and lower half 1 becomes high = 10, low = 1.
voc::U128 to_proto(DeviceId id) {
    voc::U128 out;
    out.set_high(absl::Uint128High64(id));
    out.set_low(absl::Uint128Low64(id));
    return out;
}

DeviceId from_proto(const voc::U128& id) {
    return absl::MakeUint128(id.high(), id.low());
}

// An error of the back end arrives as a serialized TaError in Base64 inside the status message.
// Errors that gRPC raises itself, such as a passed deadline, are plain text; if decoding or
// parsing fails, or no kind is set, the message is returned as it came.
std::string error_text(const grpc::Status& status) {
    if (status.ok()) return "";
    std::string bytes;
    voc::TaError error;
    if (absl::Base64Unescape(status.error_message(), &bytes) && error.ParseFromString(bytes)) {
        switch (error.inner_case()) {
            case voc::TaError::kUserFriendly: return error.user_friendly();
            case voc::TaError::kOther: return error.other();
            case voc::TaError::kInvariant: return error.invariant();
            case voc::TaError::INNER_NOT_SET: break;
        }
    }
    return status.error_message();
}

// The first match in the order of the chat wins, so a second file of the same name and direction
// is not found this way. The direction is part of the search because both sides may send a file
// under one name.
std::optional<voc::Message> find_file(const cli::ChatRep& chat, const std::string& name,
                                      voc::MessageDirection direction) {
    for (const auto& message : chat.inner().messages()) {
        if (message.has_file() && message.file().file_name() == name &&
            message.direction() == direction) {
            return message;
        }
    }
    return std::nullopt;
}

// The text must match in full, not in part, and as in find_file() the first of several equal
// messages is returned.
std::optional<voc::Message> find_text(const cli::ChatRep& chat, const std::string& text,
                                      voc::MessageDirection direction) {
    for (const auto& message : chat.inner().messages()) {
        if (message.has_text() && message.text().text() == text &&
            message.direction() == direction) {
            return message;
        }
    }
    return std::nullopt;
}

Control::Control(std::shared_ptr<grpc::Channel> channel)
    : channel_(std::move(channel)), stub_(cli::Cli::NewStub(channel_)) {}

// A socket stays in the namespace it was created in, so the channel can be used from outside once
// the connection is open. Letting gRPC dial would connect from the test's own namespace. A channel
// made from a descriptor cannot dial again: after the back end restarts, a new Control is needed.
std::unique_ptr<Control> Control::connect(const netns::Device& device,
                                          std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int fd = -1;
        device.run([&] { fd = connect_control(); });
        if (fd >= 0) {
            // As the window's channel: a chat of long texts is far beyond gRPC's 4 MiB default.
            grpc::ChannelArguments args;
            args.SetMaxReceiveMessageSize(-1);
            // The channel takes over the descriptor, so nothing here closes it. The address is
            // just a label for the channel. If the probe fails, the Control is destroyed at the
            // end of this block, before the next attempt.
            std::unique_ptr<Control> control(new Control(grpc::CreateCustomInsecureChannelFromFd(
                "127.0.0.1:" + std::to_string(control_port), fd, args)));
            if (control->answers()) return control;
        }
        // The time is checked after an attempt, so there is at least one, and a probe that takes
        // its full 5 s can carry the call past the limit.
        if (std::chrono::steady_clock::now() > end) return nullptr;
        // The control server is not listening yet: try again shortly.
        std::this_thread::sleep_for(50ms);
    }
}

// An accepted connection does not prove that the service is running, so a real request has to
// succeed. The reply's value is ignored; what counts is the status.
bool Control::answers() {
    return unary([&](grpc::ClientContext& context) {
               voc::None request;
               voc::Bool reply;
               return stub_->ConfirmIncomingFileRemoval(&context, request, &reply);
           }, 5s)
        .ok();
}

// As in the other requests, the reply is dropped and the caller judges by the status.
grpc::Status Control::set_name(const std::string& name) {
    return unary([&](grpc::ClientContext& context) {
        cli::SetNameReq request;
        request.set_name(name);
        cli::SetNameRep reply;
        return stub_->SetName(&context, request, &reply);
    });
}

grpc::Status Control::send_text(DeviceId to, const std::string& text) {
    return unary([&](grpc::ClientContext& context) {
        cli::SendTextReq request;
        *request.mutable_device_id() = to_proto(to);
        request.set_text(text);
        cli::SendTextRep reply;
        return stub_->SendText(&context, request, &reply);
    });
}

// The request carries the path alone, not the content, so the path must be one the back end
// process can open.
grpc::Status Control::send_file(DeviceId to, const std::string& path,
                                std::chrono::milliseconds limit) {
    return unary(
        [&](grpc::ClientContext& context) {
            cli::SendFileReq request;
            *request.mutable_device_id() = to_proto(to);
            request.mutable_uri()->set_path_uri(path);
            cli::SendFileRep reply;
            return stub_->SendFile(&context, request, &reply);
        },
        limit);
}

// Outgoing and incoming calls take the same request types, so nothing but the caller keeps an id
// with its direction.
grpc::Status Control::pause_outgoing(std::uint64_t id) {
    return unary([&](grpc::ClientContext& context) {
        cli::PauseFileReq request;
        request.set_id(id);
        cli::PauseFileRep reply;
        return stub_->PauseOutgoingFile(&context, request, &reply);
    });
}

// When the limit passes, only the client stops waiting; the back end may still carry the request
// out.
grpc::Status Control::resume_outgoing(std::uint64_t id, std::chrono::milliseconds limit) {
    return unary(
        [&](grpc::ClientContext& context) {
            cli::ResumeFileReq request;
            request.set_id(id);
            cli::ResumeFileRep reply;
            return stub_->ResumeOutgoingFile(&context, request, &reply);
        },
        limit);
}

grpc::Status Control::pause_incoming(std::uint64_t id) {
    return unary([&](grpc::ClientContext& context) {
        cli::PauseFileReq request;
        request.set_id(id);
        cli::PauseFileRep reply;
        return stub_->PauseIncomingFile(&context, request, &reply);
    });
}

// Takes an id of an incoming file; a passed limit means the same as in resume_outgoing().
grpc::Status Control::resume_incoming(std::uint64_t id, std::chrono::milliseconds limit) {
    return unary(
        [&](grpc::ClientContext& context) {
            cli::ResumeFileReq request;
            request.set_id(id);
            cli::ResumeFileRep reply;
            return stub_->ResumeIncomingFile(&context, request, &reply);
        },
        limit);
}

grpc::Status Control::remove_outgoing(std::uint64_t id) {
    return unary([&](grpc::ClientContext& context) {
        cli::RemoveFileReq request;
        request.set_id(id);
        cli::RemoveFileRep reply;
        return stub_->RemoveOutgoingFile(&context, request, &reply);
    });
}

// The Watch supplies the context and this function opens the stream on it. The function holds a
// plain pointer to this Control, which must therefore outlive the Watch.
std::unique_ptr<Watch<cli::PeersRep>> Control::peers() {
    return std::make_unique<Watch<cli::PeersRep>>([this](grpc::ClientContext* context) {
        return stub_->PeersStateFlow(context, cli::PeersReq());
    });
}

std::unique_ptr<Watch<cli::ChatRep>> Control::chat(DeviceId with) {
    // The id is captured by value, since the parameter is gone once chat() returns. The request is
    // built anew whenever the stream is opened.
    return std::make_unique<Watch<cli::ChatRep>>([this, with](grpc::ClientContext* context) {
        cli::ChatReq request;
        *request.mutable_deviceid() = to_proto(with);
        return stub_->ChatStateFlow(context, request);
    });
}

std::optional<DeviceId> Control::wait_for_peer(const std::string& address,
                                               std::chrono::milliseconds limit) {
    auto at_address = [&](const cli::PeersRep& rep) -> std::optional<DeviceId> {
        for (const auto& peer : rep.peers()) {
            if (peer.ip() == address) return from_proto(peer.id());
        }
        return std::nullopt;
    };
    // The wait only answers whether some view lists the address, so the id is looked up a second
    // time in the view that ended it. The address must equal the listed text exactly; if the limit
    // passes first, there is no id.
    auto listed = peers()->wait(
        [&](const cli::PeersRep& rep) { return at_address(rep).has_value(); }, limit);
    if (!listed) return std::nullopt;
    return at_address(*listed);
}

}  // namespace tavirin::e2e
