// How the chat shows a transfer that nobody paused and that stopped for a reason that holds only
// for now: waiting for its turn where the resumers take it up (a known api2 device, connected or
// not), paused with its reason and a Resume where nothing does (a peer reached only through the
// gRPC peer service).

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "action_fixture.hpp"
#include "core/partial_receives.hpp"
#include "core/ta_error.hpp"
#include "core/vocabulary_conv.hpp"
#include "grpc_sender_fixture.hpp"
#include "support/files.hpp"

namespace tavirin::service::cli {
namespace {

namespace fs = std::filesystem;

// The first snapshot of the peer's chat, as the front end gets it.
std::optional<::cli::ChatRep> chat_of(::cli::Cli::Stub& stub, DeviceId peer) {
    grpc::ClientContext context;
    context.set_deadline(testing::soon());
    ::cli::ChatReq request;
    *request.mutable_deviceid() = device_id_to_proto(peer);
    auto reader = stub.ChatStateFlow(&context, request);
    std::optional<::cli::ChatRep> chat(std::in_place);
    if (!reader->Read(&*chat)) chat.reset();
    context.TryCancel();
    ::cli::ChatRep rest;
    while (reader->Read(&rest)) {
    }
    (void)reader->Finish();
    return chat;
}

// The row of the file in that direction, if listed.
std::optional<voc::FileMessage> row_of(const ::cli::ChatRep& chat, const std::string& name,
                                       voc::MessageDirection direction) {
    for (const voc::Message& message : chat.inner().messages())
        if (message.has_file() && message.direction() == direction &&
            message.file().file_name() == name)
            return message.file();
    return std::nullopt;
}

class ChatRowsOfEachPeer : public testing::ActionTest {};
class GrpcDropRefusedForNow : public testing::GrpcSenderTest {};

// Each stop that holds only for now, in both directions, for each kind of peer: only the rows of
// a known api2 device wait for their turn; those of a peer reached only through the gRPC peer
// service show paused, with their reason where they have one.
TEST_F(ChatRowsOfEachPeer, OnlyTheRowsThatTheResumersTakeUpWaitForTheirTurn) {
    struct Stop {
        const char* name;
        std::optional<TaError> error;
    };
    const Stop stops[] = {
        {"silence", error_from_errno(ETIMEDOUT)},
        {"name-received", TaError::other(std::string(receive_running_text))},
        {"no-place", TaError::other(std::string(too_many_open_receives_text))},
        {"too-many", TaError::user_friendly(std::string(too_many_receives_text))},
        // Given up for another device's offer, or loaded so after a restart.
        {"clean", std::nullopt},
    };
    struct Kind {
        const char* what;
        DeviceId id;
        voc::TransferStatus shown;
    };
    add_peer(31);
    connect_api2(32);
    know_api2(33);
    add_peer(34);
    connect_api2(34);
    const Kind peers[] = {
        {"a peer of the gRPC peer service alone", 31, voc::paused},
        {"a connected api2 device", 32, voc::indeterminate},
        {"an api2 device not connected now", 33, voc::indeterminate},
        {"an api2 device that is a gRPC peer too", 34, voc::indeterminate},
    };
    const SyncRecord resume = sync_record_now(SyncAction::Resume);
    for (const Kind& peer : peers) {
        for (const Stop& stop : stops) {
            OutgoingFile out;
            out.peer = peer.id;
            out.name = std::string("out-") + stop.name;
            out.uri = Uri::from_path("/files/" + out.name);
            out.ts = UtcTime::now();
            out.sync_record = resume;
            out.error = stop.error;
            (void)storage->add_outgoing(out);
            IncomingFile in;
            in.peer = peer.id;
            in.name = std::string("in-") + stop.name;
            in.transferred = 3;
            in.ts = UtcTime::now();
            in.sync_record = resume;
            in.error = stop.error;
            (void)storage->get_or_insert_incoming(in);
        }
    }
    for (const Kind& peer : peers) {
        const auto chat = chat_of(*stub, peer.id);
        ASSERT_TRUE(chat) << peer.what;
        for (const Stop& stop : stops) {
            for (const auto direction : {voc::outgoing, voc::incoming}) {
                const std::string name =
                    std::string(direction == voc::outgoing ? "out-" : "in-") + stop.name;
                const auto row = row_of(*chat, name, direction);
                ASSERT_TRUE(row) << name << " of " << peer.what;
                EXPECT_EQ(row->transfer_status(), peer.shown) << name << " of " << peer.what;
                ASSERT_EQ(row->has_error(), stop.error.has_value()) << name << " of " << peer.what;
                if (stop.error) {
                    EXPECT_EQ(error_from_proto(row->error()), *stop.error) << name;
                }
            }
        }
    }
}

// A drop over the gRPC peer service that the receiver refuses because
// another receive holds the file's name. Nothing sends it again by itself, so the row shows
// paused with the refusal, and the user's Resume sends it once that receive has ended.
TEST_F(GrpcDropRefusedForNow, ShowsPausedWithItsReasonAndResumeSendsIt) {
    gate.open();
    const fs::path file = os->root() / "files" / "busy.bin";
    fs::create_directories(file.parent_path());
    test_support::write_file(file, std::string(5'000, 'b'));
    std::optional<PartialReceiveClaim> held =
        receiver.storage->partial_receives().claim("busy.bin");
    ASSERT_TRUE(held);

    const TaError refused = TaError::other(std::string(receive_running_text));
    EXPECT_EQ(drop(file), refused);
    auto chat = chat_of(*stub, testing::grpc_receiver);
    ASSERT_TRUE(chat);
    auto row = row_of(*chat, "busy.bin", voc::outgoing);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->transfer_status(), voc::paused) << "shown waiting, though nothing takes it up";
    ASSERT_TRUE(row->has_error());
    EXPECT_EQ(error_from_proto(row->error()), refused);

    held.reset();
    const auto records = storage->outgoing_by_peer_and_name(testing::grpc_receiver, "busy.bin");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(resume(records.front().first), std::nullopt);
    chat = chat_of(*stub, testing::grpc_receiver);
    ASSERT_TRUE(chat);
    row = row_of(*chat, "busy.bin", voc::outgoing);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->transfer_status(), voc::complete);
    EXPECT_FALSE(row->has_error());
    EXPECT_EQ(test_support::read_file(receiver.os->default_downloads() / "busy.bin"),
              std::string(5'000, 'b'));
}

}  // namespace
}  // namespace tavirin::service::cli
