/*
 * Checks the conversions between the back end's own records (file and text messages, peers,
 * network interfaces, sync records, URIs, ids, times) and their protobuf forms. Each test builds
 * native or protobuf values by hand, converts them and compares fields, round trips or, where the
 * encoding matters, the exact bytes. File messages take one more input, TakenUpBy, which decides
 * whether an interrupted transfer shows as waiting or as paused. Times cross the wire as whole
 * milliseconds in an unsigned field, which the tests on ordering, limits and truncation build on.
 * The tests share no state, only the two small builders at the top.
 */
#include "core/vocabulary_conv.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <limits>

#include "core/proto_codec.hpp"
#include "core/vocabulary_conv_chat.hpp"

namespace tavirin {
namespace {

// Dereferences the conversion unchecked, so a caller must pass milliseconds that it accepts; the
// limits are probed in the SyncRecords test.
UtcTime at_millis(std::int64_t millis) {
    return *millis_to_utc(millis);
}

// Leaves size, error, speed, transferred count, status and sync action at their defaults. Tests
// depend on that: the unset size, for one, is encoded as 1, so a test that wants no size bytes has
// to set 0 itself.
OutgoingFile outgoing_file(DeviceId peer, std::int64_t millis) {
    OutgoingFile file;
    file.peer = peer;
    file.name = "f.bin";
    file.ts = at_millis(millis);
    file.uri = Uri::from_path("/tmp/f.bin");
    return file;
}

TEST(VocabularyConv, FileMessageFields) {
    struct Case {
        TransferState state;
        SyncAction action;
        voc::TransferStatus status;
    };
    // The sync action Complete wins over the state: a Stopping or Paused transfer is shown as
    // complete. Otherwise Starting and Stopping both appear as indeterminate, whatever the action
    // in these rows. Paused with Resume is left to the next test, since there the error and
    // TakenUpBy decide.
    const Case cases[] = {
        {TransferState::Paused, SyncAction::Pause, voc::paused},
        {TransferState::Progress, SyncAction::Resume, voc::progress},
        {TransferState::Indeterminate, SyncAction::Resume, voc::indeterminate},
        {TransferState::Starting, SyncAction::Resume, voc::indeterminate},
        {TransferState::Stopping, SyncAction::Pause, voc::indeterminate},
        {TransferState::Stopping, SyncAction::Complete, voc::complete},
        {TransferState::Paused, SyncAction::Complete, voc::complete},
    };
    for (const Case& c : cases) {
        OutgoingFile file = outgoing_file(1, 0);
        file.status = c.state;
        file.sync_record.action = c.action;
        EXPECT_EQ(outgoing_to_message(3, file, TakenUpBy::resumers).file().transfer_status(),
                  c.status);
    }

    OutgoingFile file = outgoing_file(1, 1'700'000'000'123);
    // Replaces the whole-millisecond time by one with 123,999,999 ns. The expected
    // 1'700'000'000'123 shows that the rest of the millisecond is cut off; rounding would give
    // ...124.
    file.ts = *UtcTime::from_unix(1'700'000'000, 123'999'999);
    file.transferred = 10;
    voc::Message message = outgoing_to_message(3, file, TakenUpBy::resumers);
    EXPECT_EQ(message.id(), 3u);
    EXPECT_EQ(message.ts().inner(), 1'700'000'000'123u);
    EXPECT_EQ(message.direction(), voc::outgoing);
    EXPECT_EQ(message.file().file_name(), "f.bin");
    EXPECT_EQ(message.file().file_size(), 1u) << "unknown size";
    // In the bytes compared next, 12 05 opens field 2 with five characters, 18 01 is the size 1
    // that stands for unknown, and 20 0a is the 10 transferred: 7 + 2 + 2 = 11 bytes. The literal
    // is split before "f.bin" because f is a hex digit and would be read as part of the \x05
    // escape.
    EXPECT_FALSE(message.file().has_error());
    // Neither an error nor a speed is encoded: name, size, transferred only.
    EXPECT_EQ(message.file().SerializeAsString(), std::string("\x12\x05"
                                                              "f.bin\x18\x01\x20\x0a",
                                                              11));

    // A known size of 0 stays 0 and so differs from an unset size, which came out as 1 above.
    file.size = 0;
    file.error = TaError::user_friendly("not found");
    file.mbytes_per_sec = 2.5f;
    message = outgoing_to_message(3, file, TakenUpBy::resumers);
    EXPECT_EQ(message.file().file_size(), 0u);
    EXPECT_EQ(message.file().error().user_friendly(), "not found");
    EXPECT_EQ(message.file().mbytes_per_sec(), 2.5f);

    IncomingFile incoming;
    incoming.name = "in";
    incoming.size = 7;
    EXPECT_EQ(incoming_to_message(4, incoming, TakenUpBy::resumers).direction(), voc::incoming);
    EXPECT_EQ(incoming_to_message(4, incoming, TakenUpBy::resumers).file().file_size(), 7u);
}

// A row shows a failure or a pause only where the user has to act: a transfer that goes on by
// itself (refused for now, given up for another device's file, cut by its peer's silence) waits
// for its turn as one not yet begun does, on either side, and keeps its error in the message;
// but only where the resumers take it up (a peer known over api2). A peer reached only through
// the gRPC peer service has nothing that takes it up: there it shows paused with its reason.
TEST(VocabularyConv, ATransferThatGoesOnByItselfWaitsForItsTurnWhereTheResumersTakeItUp) {
    using S = TransferState;
    using A = SyncAction;
    const std::optional<TaError> none;
    // The kind of an error is not enough to tell a passing refusal from a lasting failure.
    // too_many and missing are both user friendly, silence and disk both come from an errno, yet
    // the rows below expect waiting for the first of each pair and paused for the second.
    const TaError too_many = TaError::user_friendly(std::string(too_many_receives_text));
    const TaError no_place = TaError::other(std::string(too_many_open_receives_text));
    const TaError running = TaError::other(std::string(receive_running_text));
    const TaError silence = error_from_errno(ETIMEDOUT);
    const TaError missing = TaError::user_friendly("not found");
    const TaError disk = error_from_errno(ENOSPC);
    struct Case {
        const char* what;
        S state;
        A action;
        std::optional<TaError> error;
        voc::TransferStatus by_resumers;  // a known api2 device's
        voc::TransferStatus by_user;      // a peer of the gRPC peer service alone
    };
    // The same status that a Starting transfer gets, so a waiting row cannot be told from one not
    // yet begun.
    const auto waiting = voc::indeterminate;
    const Case cases[] = {
        {"given up for another device's file, or loaded so", S::Paused, A::Resume, none, waiting,
         voc::paused},
        {"refused for want of a place", S::Paused, A::Resume, too_many, waiting, voc::paused},
        {"refused a place by the peer service", S::Paused, A::Resume, no_place, waiting,
         voc::paused},
        {"refused while its name is received", S::Paused, A::Resume, running, waiting, voc::paused},
        {"cut by the peer's silence", S::Paused, A::Resume, silence, waiting, voc::paused},
        {"failed for good: the user acts", S::Paused, A::Resume, missing, voc::paused, voc::paused},
        {"failed on the disk", S::Paused, A::Resume, disk, voc::paused, voc::paused},
        {"paused by a user", S::Paused, A::Pause, none, voc::paused, voc::paused},
        {"refused, then paused by a user", S::Paused, A::Pause, too_many, voc::paused, voc::paused},
        {"held by a resume", S::Indeterminate, A::Resume, running, waiting, waiting},
        {"stopping", S::Stopping, A::Resume, none, waiting, waiting},
        {"moving again", S::Progress, A::Resume, too_many, voc::progress, voc::progress},
        {"complete", S::Paused, A::Complete, none, voc::complete, voc::complete},
    };
    // Gives both directions the same state, action and error, so one expected status covers the
    // sender's and the receiver's row.
    for (const Case& c : cases) {
        OutgoingFile out = outgoing_file(1, 0);
        out.status = c.state;
        out.sync_record.action = c.action;
        out.error = c.error;
        IncomingFile in;
        in.peer = out.peer;
        in.name = out.name;
        in.ts = out.ts;
        in.status = c.state;
        in.sync_record.action = c.action;
        in.error = c.error;
        const IncomingList incoming{{4, in}};
        const OutgoingList outgoing{{3, out}};
        for (const TakenUpBy by : {TakenUpBy::resumers, TakenUpBy::user}) {
            const bool resumers = by == TakenUpBy::resumers;
            const voc::TransferStatus status = resumers ? c.by_resumers : c.by_user;
            // Asks for peer 1, the peer of both files, so the chat must hold exactly two messages.
            // The size is asserted before messages(0) and messages(1) are read.
            const voc::Chat chat = chat_list(incoming, outgoing, {}, 1, by);
            ASSERT_EQ(chat.messages_size(), 2) << c.what;
            // Compares the two direct conversions with the two messages taken from the chat, so
            // the list cannot show another status than a single conversion does.
            for (const voc::Message& message :
                 {outgoing_to_message(3, out, by), incoming_to_message(4, in, by), chat.messages(0),
                  chat.messages(1)}) {
                const char* side = message.direction() == voc::incoming ? "receiver" : "sender";
                const char* peer = resumers ? "api2 device" : "gRPC peer";
                EXPECT_EQ(message.file().transfer_status(), status)
                    << c.what << ", " << side << " of a " << peer;
                // The error goes with the message whatever the status: a refused transfer that is
                // moving again shows progress and still carries too_many.
                EXPECT_EQ(message.file().has_error(), c.error.has_value())
                    << c.what << ", " << side << " of a " << peer;
            }
        }
    }
}

TEST(VocabularyConv, EncodedLengthOfFileMessage) {
    // The computed length must equal what encode really writes. Element 0 stays empty and covers
    // the zero-length message.
    std::vector<voc::FileMessage> messages(8);
    messages[1].set_file_name("name");
    // 2^40 needs 41 bits and thus six varint bytes, 300 needs two; with a tag byte each, this
    // message is 10 bytes long.
    messages[2].set_file_size(1ull << 40);
    messages[2].set_file_transferred(300);
    messages[3].set_transfer_status(voc::complete);
    messages[4].set_transfer_status(static_cast<voc::TransferStatus>(-1));  // ten-byte varint
    messages[5].mutable_error();                                            // present, kindless
    // An empty string in a chosen error kind is still written, so this differs from the kindless
    // error above.
    messages[6].mutable_error()->set_other("");
    messages[7].set_mbytes_per_sec(std::numeric_limits<float>::quiet_NaN());
    for (const voc::FileMessage& message : messages) {
        std::string bytes;
        encode(message, bytes);
        EXPECT_EQ(voc_encoded_len_file_message(message), bytes.size())
            << message.ShortDebugString();
    }
    // A negative enum is sign-extended to 64 bits: one tag byte plus ten. The kindless error is a
    // tag and a zero length, 2 bytes; the NaN speed is a tag and four fixed bytes, 5.
    EXPECT_EQ(voc_encoded_len_file_message(messages[4]), 11u);
    EXPECT_EQ(voc_encoded_len_file_message(messages[5]), 2u);
    EXPECT_EQ(voc_encoded_len_file_message(messages[7]), 5u);

    // A speed of -0.0 is no speed: nothing is written for it.
    OutgoingFile file = outgoing_file(1, 0);
    // Set to 0 so that no size is written; left unset it would add two bytes for the 1. What
    // remains is the name alone, tag, length and five characters, which makes 7. A written speed
    // would add five more.
    file.size = 0;
    file.mbytes_per_sec = -0.0f;
    voc::Message message = outgoing_to_message(1, file, TakenUpBy::resumers);
    EXPECT_EQ(voc_encoded_len_file_message(message.file()), 7u);
}

TEST(VocabularyConv, TextMessages) {
    TextMessage text;
    text.ts = at_millis(0);
    voc::Message message = text_to_message(1, text);
    // 08 01 is the id, 12 00 a timestamp message that is present but empty because its value is 0,
    // and 2a 00 an empty text message. The direction takes no bytes. The length 6 is passed
    // because the literal contains NUL bytes, where the string would otherwise end.
    EXPECT_EQ(message.SerializeAsString(), std::string("\x08\x01\x12\x00\x2a\x00", 6));
    text.direction = Direction::Outgoing;
    text.text = "hi";
    message = text_to_message(2, text);
    EXPECT_EQ(message.direction(), voc::outgoing);
    EXPECT_EQ(message.text().text(), "hi");
}

TEST(VocabularyConv, ChatOrder) {
    const DeviceId peer = absl::MakeUint128(1, 2);
    IncomingList incoming;
    OutgoingList outgoing;
    TextList texts;
    IncomingFile in;
    in.peer = peer;
    in.ts = at_millis(500);
    incoming.emplace_back(1, in);
    // The 0.9 ms must count as 0 ms. Were the nanoseconds compared, message 2 would sort after 4
    // and 6 instead of before them.
    in.ts = *UtcTime::from_unix(0, 900'000);  // 0 ms, like the others below
    incoming.emplace_back(2, in);
    // Keeps the time of message 2, so only the peer can keep message 3 out of the chat.
    in.peer = 99;  // another peer's
    incoming.emplace_back(3, in);
    outgoing.emplace_back(4, outgoing_file(peer, 0));
    outgoing.emplace_back(5, outgoing_file(peer, 1000));
    TextMessage text;
    text.peer = peer;
    text.ts = at_millis(0);
    texts.emplace_back(6, text);
    text.ts = at_millis(-5);
    texts.emplace_back(7, text);

    voc::Chat chat = chat_list(incoming, outgoing, texts, peer, TakenUpBy::resumers);
    std::vector<std::uint64_t> ids;
    for (const voc::Message& message : chat.messages()) ids.push_back(message.id());
    // The three messages at 0 ms stay in the order incoming, outgoing, text (2, 4, 6); then come
    // 500 ms and 1000 ms. The -5 ms one becomes 2^64 - 5 as an unsigned value and ends up last.
    EXPECT_EQ(ids, (std::vector<std::uint64_t>{2, 4, 6, 1, 5, 7}))
        << "-5 ms wraps to the largest time on the wire";
}

TEST(VocabularyConv, PeerList) {
    const DeviceId id = absl::MakeUint128(0x0102, 0x0304);
    std::vector<Peer> peers{{id, "api", asio::ip::make_address("192.0.2.7")},
                            {5, "v6", asio::ip::make_address("fe80::1")}};
    // Has the id of the first peer but another address. The list does not merge the two: it holds
    // the peers first, then the devices, three entries in all.
    std::vector<ConnectedDevice> devices{
        {id, "same device over api2", asio::ip::make_address("192.0.2.8")}};
    voc::Peers list = peer_list(peers, devices);
    ASSERT_EQ(list.inner_size(), 3);
    EXPECT_EQ(list.inner(0).id().high(), 0x0102u);
    EXPECT_EQ(list.inner(0).id().low(), 0x0304u);
    EXPECT_EQ(list.inner(0).ip(), "192.0.2.7");
    EXPECT_EQ(list.inner(1).ip(), "fe80::1");
    EXPECT_EQ(list.inner(2).name(), "same device over api2");
    EXPECT_EQ(device_id_from_proto(list.inner(2).id()), id);
}

TEST(VocabularyConv, NetworkInterfaceFromProto) {
    struct Case {
        std::string address;
        int type;
        std::uint32_t prefix;
        bool ok;
        // The default lets the failing rows leave the type out; the loop moves on before it would
        // be read for them.
        NetworkInterfaceType expected_type = NetworkInterfaceType::Cellular;
    };
    const Case cases[] = {
        {"192.0.2.4", 2, 24, true, NetworkInterfaceType::Wifi},
        {"10.0.0.1", 4, 32, true, NetworkInterfaceType::Unknown},
        {"10.0.0.1", 9, 8, true, NetworkInterfaceType::Cellular},
        {"10.0.0.1", -3, 0, true, NetworkInterfaceType::Cellular},
        {"10.0.0.1", 3, 33, false},
        {"256.0.0.1", 3, 8, false},
        {"10.0.1", 3, 8, false},
        {"fe80::1", 3, 8, false},
        {"", 3, 8, false},
    };
    for (const Case& c : cases) {
        voc::NetworkInterface proto;
        proto.set_name("eth0");
        // The cast puts numbers outside the enum, such as 9 and -3, into the message. They are not
        // refused but come out as Cellular.
        proto.set_type(static_cast<voc::NetworkInterfaceType>(c.type));
        proto.set_address(c.address);
        proto.set_address_len(c.prefix);
        Result<NetworkInterface> interface = network_interface_from_proto(proto);
        // Has to be an ASSERT, since the lines below read either the error or the value, depending
        // on the outcome. Prefixes 0 and 32 pass and 33 fails; an IPv6, shortened or empty address
        // fails too.
        ASSERT_EQ(interface.ok(), c.ok) << c.address << "/" << c.prefix;
        if (!c.ok) {
            EXPECT_EQ(interface.error().kind(), TaError::Kind::Invariant);
            continue;
        }
        EXPECT_EQ(interface->name, "eth0");
        EXPECT_EQ(interface->type_, c.expected_type);
        EXPECT_EQ(interface->inet.prefix_len, c.prefix);
        EXPECT_FALSE(interface->default_.has_value());
        // Address and prefix must survive the way back. The type is not compared: 9 and -3 have
        // both become Cellular, so the original number is lost.
        voc::NetworkInterface back = network_interface_to_proto(*interface);
        EXPECT_EQ(back.address(), c.address);
        EXPECT_EQ(back.address_len(), c.prefix);
    }
}

TEST(VocabularyConv, SyncRecords) {
    ::api2::SyncRecord proto;
    // A number outside the known actions is no error and is read as Pause further down. The
    // missing timestamp, however, fails the conversion.
    proto.set_action(static_cast<::api2::SyncAction>(5));
    EXPECT_EQ(sync_record_from_proto(proto).error(), TaError::invariant("missing timestamp"));
    proto.mutable_ts()->set_inner(1'700'000'000'123);
    Result<SyncRecord> record = sync_record_from_proto(proto);
    ASSERT_TRUE(record.ok());
    EXPECT_EQ(record->action, SyncAction::Pause);
    EXPECT_EQ(record->ts, at_millis(1'700'000'000'123));
    proto.set_action(::api2::Complete);
    EXPECT_EQ(sync_record_from_proto(proto)->action, SyncAction::Complete);
    EXPECT_EQ(sync_record_to_proto(*sync_record_from_proto(proto)).SerializeAsString(),
              proto.SerializeAsString());
    // The largest and the smallest accepted time, each with its neighbour one millisecond beyond,
    // which must be refused.
    const std::pair<std::int64_t, bool> limits[] = {
        {8'210'266'876'799'999, true},
        {8'210'266'876'800'000, false},
        {-8'334'601'228'800'000, true},
        {-8'334'601'228'800'001, false},
        {std::numeric_limits<std::int64_t>::min(), false},
        {-1, true}};
    for (auto [millis, ok] : limits) {
        // Negative times travel as two's complement in the unsigned field: -1 is sent as 2^64 - 1
        // and must be read back as -1, not refused as too large.
        proto.mutable_ts()->set_inner(static_cast<std::uint64_t>(millis));
        Result<SyncRecord> r = sync_record_from_proto(proto);
        EXPECT_EQ(r.ok(), ok) << millis;
        if (ok) {
            EXPECT_EQ(r->ts.unix_millis(), millis);
        } else {
            EXPECT_EQ(r.error(), TaError::invariant("invalid timestamp"));
        }
    }

    SyncRecord now = sync_record_now(SyncAction::Resume);
    // The current time is cut to whole milliseconds. With finer digits, a record would no longer
    // equal itself after a trip through its protobuf form.
    EXPECT_EQ(now.ts.nanos() % 1'000'000, 0u);
    EXPECT_EQ(now.action, SyncAction::Resume);
}

TEST(VocabularyConv, Uris) {
    const Uri uris[] = {Uri{}, Uri::from_path("/a b/ü"),
                        Uri{Uri::Inner{Uri::Form::AppleBookmarkUri, "bm"}},
                        Uri{Uri::Inner{Uri::Form::AppleFileUri, "file:///x"}},
                        Uri{Uri::Inner{Uri::Form::AndroidUri, "content://x"}}};
    // Includes the default-constructed URI, which must also come back equal.
    for (const Uri& uri : uris) EXPECT_EQ(uri_from_proto(uri_to_proto(uri)), uri);
    EXPECT_EQ(*uri_path_str(Uri::from_path("/tmp/x")), "/tmp/x");
    // Neither the default URI nor an Android one has a file path, so asking for it yields an error
    // rather than an empty string.
    EXPECT_FALSE(uri_path_str(uris[0]).ok());
    EXPECT_FALSE(uri_path_str(uris[4]).ok());

    EXPECT_EQ(*path_to_uri("/home/ü/a.txt"), Uri::from_path("/home/ü/a.txt"));
    // The bytes ff and fe never occur in UTF-8. Such a file name is legal on Linux but cannot
    // become a URI, so the result is an error.
    Result<Uri> bad = path_to_uri(std::filesystem::path(std::string("/tmp/\xff\xfe.bin")));
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().kind(), TaError::Kind::Other);
}

TEST(VocabularyConv, IdsAndTimes) {
    // The high half is all ones and the low half is one less, so swapping the halves would be
    // noticed.
    const DeviceId id = absl::Uint128Max() - 1;
    EXPECT_EQ(device_id_from_proto(device_id_to_proto(id)), id);
    // 1 s and 999,999,999 ns are 1999.999999 ms, cut to 1999 and not rounded to 2000.
    EXPECT_EQ(timestamp_millis(*UtcTime::from_unix(1, 999'999'999)), 1999u);
    EXPECT_EQ(millis_to_proto(at_millis(42)).inner(), 42u);
    voc::Bool flag;
    // Field 1 with the varint 5: any nonzero value on the wire is read as true, not just 1.
    ASSERT_TRUE(flag.ParseFromString(std::string("\x08\x05", 2)));
    EXPECT_TRUE(flag.inner());
}

}  // namespace
}  // namespace tavirin
