// A peer of the gRPC peer service asks this device, over loopback, to send the rest of a file
// it had paused: the peer service's handler runs the executor's send-file path.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "backend/service/api/service_fixture.hpp"
#include "backend/service/api/test_client.hpp"
#include "cli2_fixture.hpp"
#include "core/partial_file.hpp"
#include "core/time.hpp"
#include "service/cli2/resume_send.hpp"
#include "support/files.hpp"

namespace tavirin::service::cli2 {
namespace {

const DeviceId receiver_id = 31;
const DeviceId sender_id = 32;
using testing::loopback;

using test_support::read_file;
using test_support::write_file;

TEST(ResumeOutgoingFile, APeerGetsTheRestOfAPausedFile) {
    api::testing::Device receiver{receiver_id, "receiver"};
    api::testing::Device sender{sender_id, "sender"};
    sender.storage->set_settings_loaded(true);
    sender.service->resume_send = resume_send_through_executor(sender.storage, receiver.port());
    // Both dial from the loopback's usual address.
    ASSERT_TRUE(receiver.storage->add_peer_if_unknown(Peer{sender_id, "sender", loopback}));
    ASSERT_TRUE(sender.storage->add_peer_if_unknown(Peer{receiver_id, "receiver", loopback}));

    std::string bytes(20'000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + 3);
    const auto source = sender.os->root() / "f.bin";
    write_file(source, bytes);
    // What the receiver's pause left: the first part under its partial name, both records of
    // the transfer, paused.
    write_file(receiver.os->default_downloads() / partial_file_name("f.bin"),
               bytes.substr(0, 7'000));
    IncomingFile received;
    received.peer = sender_id;
    received.name = "f.bin";
    received.size = bytes.size();
    received.transferred = 7'000;
    received.ts = UtcTime::now();
    (void)receiver.storage->get_or_insert_incoming(received);
    OutgoingFile record;
    record.peer = receiver_id;
    record.name = "f.bin";
    record.size = bytes.size();
    record.transferred = 7'000;
    record.sync_record = SyncRecord{UtcTime::now().truncated_to_millis(), SyncAction::Pause};
    record.uri = Uri::from_path(source.string());
    const RecordId id = sender.storage->add_outgoing(record);

    // The call answers once the sending has ended.
    grpc::ClientContext context;
    ::api::ResumeFileReq request;
    request.set_name("f.bin");
    ::api::ResumeFileRep reply;
    const grpc::Status status =
        api::testing::stub_from("127.0.0.1", sender.listener->address(), sender.port())
            ->ResumeOutgoingFile(&context, request, &reply);
    ASSERT_TRUE(status.ok()) << error_from_status(status);

    EXPECT_EQ(read_file(receiver.os->default_downloads() / "f.bin"), bytes);
    const auto after = sender.storage->outgoing_by_id(id);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].second.sync_record.action, SyncAction::Complete);
    EXPECT_EQ(after[0].second.status, TransferState::Paused);
    EXPECT_EQ(after[0].second.transferred, bytes.size());
}

}  // namespace
}  // namespace tavirin::service::cli2
