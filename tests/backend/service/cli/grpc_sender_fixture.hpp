#pragma once
// A sender with the control server whose handlers reach a receiving device of the gRPC peer
// service on loopback, the sender's file reads held below a gate, and the calls that drop and
// resume its files.

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <asio/ip/address.hpp>
#include <filesystem>
#include <memory>
#include <optional>

#include "backend/service/api/service_fixture.hpp"
#include "backend/transfer/gated_os.hpp"
#include "cli_fixture.hpp"
#include "core/ta_error.hpp"
#include "core/vocabulary_conv.hpp"
#include "support/held_file.hpp"

namespace tavirin::service::cli::testing {

// What a call answered: none for success.
using Answer = std::optional<TaError>;

inline constexpr DeviceId grpc_sender = 11;
inline constexpr DeviceId grpc_receiver = 22;

inline ::cli::SendFileReq drop_of(DeviceId to, const std::filesystem::path& file) {
    ::cli::SendFileReq request;
    *request.mutable_device_id() = device_id_to_proto(to);
    *request.mutable_uri() = uri_to_proto(Uri::from_path(file.string()));
    return request;
}

// Made before the control service, which must know the receiver's port, and gone after it.
struct GrpcReceiver {
    transfer::testing::Gate gate;  // of the sender's reads
    api::testing::Device receiver{grpc_receiver, "receiver"};
};

class GrpcSenderTest : public GrpcReceiver, public CliTest {
protected:
    GrpcSenderTest() : CliTest(receiver.port()) {
        storage->set_own_id(grpc_sender);
        const auto loopback = asio::ip::make_address("127.0.0.1");
        EXPECT_TRUE(storage->add_peer_if_unknown(Peer{grpc_receiver, "receiver", loopback}));
        EXPECT_TRUE(receiver.storage->add_peer_if_unknown(Peer{grpc_sender, "sender", loopback}));
        os->wrap_files_for_read([this](std::unique_ptr<OsFile> inner) {
            return test_support::hold_reads(std::move(inner),
                                            transfer::testing::BelowTheGate{&gate});
        });
    }
    // Opened so that a send held at the gate ends before the runtime goes.
    ~GrpcSenderTest() override { gate.open(); }

    // SendFile of `file` to the receiver; answered once the send has ended.
    Answer drop(const std::filesystem::path& file) {
        grpc::ClientContext context;
        context.set_deadline(soon());
        ::cli::SendFileRep reply;
        const grpc::Status status = stub->SendFile(&context, drop_of(grpc_receiver, file), &reply);
        if (status.ok()) return std::nullopt;
        return error_from_status(status);
    }
    Answer resume(RecordId id) {
        grpc::ClientContext context;
        context.set_deadline(soon());
        ::cli::ResumeFileReq request;
        request.set_id(id);
        ::cli::ResumeFileRep reply;
        const grpc::Status status = stub->ResumeOutgoingFile(&context, request, &reply);
        if (status.ok()) return std::nullopt;
        return error_from_status(status);
    }
};

}  // namespace tavirin::service::cli::testing
