// The send-file task's record and transport choice, and where the executor reaches a peer.

#include <gtest/gtest.h>

#include "api2/connection.hpp"
#include "backend/service/api/stub_peer.hpp"
#include "cli2_fixture.hpp"
#include "core/vocabulary_conv.hpp"
#include "service/cli2/peer_address.hpp"

namespace tavirin::service::cli2 {
namespace {

using testing::Cli2Test;
using testing::Message;
using testing::wait_until;

using testing::loopback;

// Fixture for devices in three conditions: listed without a connection, connected live, and
// connected then closed. A live device stays live only while its other end is held in `ends`, so
// tests call the two connect helpers for setup and leave the vector alone.
class Devices : public Cli2Test {
protected:
    // A known device without a connection; the list can be restored only while empty.
    Devices() { storage->restore_devices({Device{quiet, "quiet"}}); }

    void connect_live(DeviceId id) { ends.push_back(connect(id, "live")); }
    // The other end is destroyed at the inner closing brace, which closes the connection. This
    // side notices that a little later, so the helper waits until the storage's own connection
    // object reports it. Without the wait a test could still find the device live.
    void connect_closed(DeviceId id) {
        { auto end = connect(id, "closed"); }
        ASSERT_TRUE(wait_until([&] { return storage->device_by_id(id)->connection->is_closed(); }));
    }

    const DeviceId quiet = 23;
    std::vector<Stream> ends;  // the other ends of the live connections
};

// Picks one peer's records out of a snapshot of the whole outgoing list, so records of other
// devices in the same test don't disturb the counts.
std::vector<OutgoingEntry> outgoing_of(const Storage& storage, DeviceId peer) {
    std::vector<OutgoingEntry> out;
    for (const auto& entry : *storage.subscribe_outgoing().borrow()) {
        if (entry.second.peer == peer) out.push_back(entry);
    }
    return out;
}

// Each request is answered once, and the record it leaves is checked even when the answer is an
// error. Device 12 takes part in three cases and must end with one record: the two bad paths add
// nothing, and the valid one takes over the earlier record.
TEST_F(Devices, SendFileRecordsTheTransferAndChoosesTheWay) {
    connect_live(10);
    connect_closed(11);
    // An earlier attempt to the unreachable device, paused with an error.
    OutgoingFile earlier;
    earlier.peer = 12;
    // The same name as in the later request for /files/a.bin but another path. The count staying
    // at 1 while the uri changes shows that the record is found again by peer and name, not by
    // path.
    earlier.name = "a.bin";
    earlier.error = TaError::other("old");
    earlier.sync_record = SyncRecord{UtcTime::now().truncated_to_millis(), SyncAction::Pause};
    earlier.uri = Uri::from_path("/old/a.bin");
    storage->add_outgoing(earlier);

    // The order matters for device 12: both rejected paths run while only the earlier record
    // exists, so a count of 1 means that they stored nothing.
    const struct Case {
        const char* name;
        DeviceId device;
        std::string path;
        std::optional<TaError> error;  // none: SendFileRep
        std::size_t records;
    } cases[] = {
        {"no file name", 12, "/", TaError::user_friendly("invalid file name"), 1},
        {"a folder", 12, os().root().string(), TaError::user_friendly("not a regular file"), 1},
        {"live api2 device", 10, "/files/a.bin", std::nullopt, 1},
        {"closed api2 connection", 11, "/files/a.bin",
         TaError::user_friendly("sending will continue when connected"), 1},
        {"nobody, reusing the earlier record", 12, "/files/a.bin",
         TaError::user_friendly("not connected"), 1},
        {"nobody", 13, "/files/a.bin", TaError::user_friendly("not connected"), 1},
    };
    // Incremented before use, so the six cases run as 101 to 106. An answer left over from an
    // earlier case would carry the wrong id.
    std::uint64_t id = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Message m;
        *m.mutable_send_file_req()->mutable_device_id() = device_id_to_proto(c.device);
        *m.mutable_send_file_req()->mutable_uri() = uri_to_proto(Uri::from_path(c.path));
        execute(m, ++id);
        auto answer = next_answer();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->id, id);
        if (c.error) {
            ASSERT_TRUE(answer->message->has_error());
            EXPECT_EQ(error_from_proto(answer->message->error()), *c.error);
        } else {
            EXPECT_TRUE(answer->message->has_send_file_rep());
        }
        const auto records = outgoing_of(*storage, c.device);
        ASSERT_EQ(records.size(), c.records);
        if (c.path == "/" || c.path == os().root().string()) continue;  // the earlier one
        // For device 12 this is the earlier record, rewritten: its uri was /old/a.bin, its action
        // Pause and its error "old". The checks below therefore prove that a new request replaces
        // all three.
        const OutgoingFile& record = records[0].second;
        EXPECT_EQ(record.uri, Uri::from_path(c.path));
        EXPECT_EQ(record.status, TransferState::Paused);
        // The wish to send is kept as Resume even when the answer was "not connected" or "sending
        // will continue when connected".
        EXPECT_EQ(record.sync_record.action, SyncAction::Resume);
        EXPECT_FALSE(record.error);
    }
    // One answer was taken per case, so anything still queued here would be a second answer to
    // some command.
    EXPECT_TRUE(answers().empty());
}

// Three ways for a text to go: over a live connection, to a peer of the gRPC service, and to a
// device that is neither. The first is stored as not yet delivered, the second as delivered, and
// the third answers with an error and stores nothing. The first text is empty, which must not keep
// it from being stored.
TEST_F(Devices, SendText) {
    connect_live(10);
    service::api::testing::StubPeer peer;
    ASSERT_TRUE(storage->add_peer_if_unknown(Peer{30, "stub", peer.address()}));
    context.peer_port = peer.port();
    const struct Case {
        DeviceId device;
        std::string text;
        std::optional<TaError> error;  // none: SendTextRep
        std::optional<DeliveryStatus> stored;
    } cases[] = {
        {10, "", std::nullopt, DeliveryStatus::NotDelivered},
        {30, "hi", std::nullopt, DeliveryStatus::Delivered},
        {31, "lost", TaError::user_friendly("not connected"), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<std::uint64_t>(c.device));
        Message m;
        *m.mutable_send_text_req()->mutable_device_id() = device_id_to_proto(c.device);
        m.mutable_send_text_req()->set_text(c.text);
        execute(m, 8);
        auto answer = next_answer();
        ASSERT_TRUE(answer);
        if (c.error) {
            EXPECT_EQ(error_from_proto(answer->message->error()), *c.error);
        } else {
            EXPECT_TRUE(answer->message->has_send_text_rep()) << message_debug(*answer);
        }
        std::vector<TextMessage> stored;
        for (const auto& [id, text] : *storage->subscribe_texts().borrow()) {
            if (text.peer == c.device) stored.push_back(text);
        }
        // A case without an expected status demands that no text was stored for the device; the
        // others demand exactly one.
        ASSERT_EQ(stored.size(), c.stored ? 1u : 0u);
        if (c.stored) {
            EXPECT_EQ(stored[0].text, c.text);
            EXPECT_EQ(stored[0].direction, Direction::Outgoing);
            EXPECT_EQ(stored[0].delivery_status, *c.stored);
        }
    }
}

TEST_F(Devices, PeerAddressLookup) {
    // A peer of the gRPC peer service and a live api2 connection under one id.
    ASSERT_TRUE(
        storage->add_peer_if_unknown(Peer{20, "both", asio::ip::make_address("127.0.0.9")}));
    connect_live(20);
    connect_live(21);
    connect_closed(22);
    using Address = std::optional<asio::ip::address>;
    const struct Case {
        DeviceId device;
        Address expected;
    } cases[] = {
        {20, asio::ip::make_address("127.0.0.9")},
        {21, loopback},
        {22, std::nullopt},
        {quiet, std::nullopt},
        {24, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<std::uint64_t>(c.device));
        // Taken once per case and given to both resolvers, so a difference between their results
        // can't come from the candidate.
        const Address candidate = first_peer_address(*storage, c.device);
        EXPECT_EQ(resolve_peer_address(candidate, *storage, c.device), c.expected);
        EXPECT_EQ(resolve_peer_address_incoming(candidate, *storage, c.device), c.expected);
    }
}

}  // namespace
}  // namespace tavirin::service::cli2
