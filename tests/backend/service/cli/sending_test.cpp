// SendFile and SendText: what is stored, and which way it goes, for each kind of device.

#include <fmt/format.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "action_fixture.hpp"
#include "core/vocabulary_conv.hpp"
#include "text_limit.hpp"

namespace tavirin::service::cli {
namespace {

using testing::ActionTest;
namespace fs = std::filesystem;

// The tests that loop over kinds of device count up from this id, so their first case uses 43.
constexpr DeviceId device = 42;
// The service gives this answer for a device it has no way to reach. A file is still recorded
// then, but a text is not.
const TaError not_connected = TaError::user_friendly("not connected");
// This answer is an error to the caller although the file or text has been stored: the device is
// known over api2 but not connected now.
const TaError will_continue = TaError::user_friendly("sending will continue when connected");

// The helpers send real calls through the control stub, and the tests then compare the answer with
// what the shared storage holds.
class SendingTest : public ActionTest {
protected:
    // Files in different directories can share a name, as "a/report.pdf" and "b/report.pdf" do.
    // The temporary stream closes at the end of its statement, so the content is on disk before
    // the path is returned.
    fs::path write_file(const fs::path& relative, const std::string& content = "bytes") {
        const fs::path path = os->root() / relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path) << content;
        return path;
    }

    // An argument of std::nullopt leaves its field unset in the request, which is how the tests
    // reach the check for required fields.
    grpc::Status send_file(std::optional<DeviceId> to, std::optional<fs::path> path) {
        ::cli::SendFileReq request;
        if (to) *request.mutable_device_id() = device_id_to_proto(*to);
        if (path) *request.mutable_uri() = uri_to_proto(Uri::from_path(path->string()));
        ::cli::SendFileRep reply;
        grpc::ClientContext context;
        // The deadline turns a call that hangs into a failed status instead of a blocked test.
        context.set_deadline(testing::soon());
        return stub->SendFile(&context, request, &reply);
    }
    grpc::Status send_text(std::optional<DeviceId> to, const std::string& text) {
        ::cli::SendTextReq request;
        if (to) *request.mutable_device_id() = device_id_to_proto(*to);
        request.set_text(text);
        ::cli::SendTextRep reply;
        grpc::ClientContext context;
        context.set_deadline(testing::soon());
        return stub->SendText(&context, request, &reply);
    }
    // The list is returned by value and is a snapshot; a test has to call this again to see later
    // changes.
    OutgoingList outgoing() const { return storage->subscribe_outgoing().get(); }
    TextList texts() const { return storage->subscribe_texts().get(); }
};

// Whatever the answer, the file ends up as one record that is Paused with a Resume action:
// recorded, but not yet being sent. The kind of device changes only the error.
TEST_F(SendingTest, SendFileRecordsTheFileForEveryKindOfDevice) {
    struct Case {
        const char* name;
        // The lambdas capture nothing and get the fixture as an argument, so each case can bring
        // its own device into the wanted state just before the send.
        std::function<void(SendingTest&, DeviceId)> set_up;
        std::optional<TaError> error;
    };
    const Case cases[] = {
        {"unknown device", [](SendingTest&, DeviceId) {}, not_connected},
        {"api2, connected", [](SendingTest& t, DeviceId id) { t.connect_api2(id); }, std::nullopt},
        {"api2, waiting", [](SendingTest& t, DeviceId id) { t.know_api2(id); }, will_continue},
        // Its SendFile is not served by the stub: a call there would fail.
        {"known both ways goes over api2",
         [](SendingTest& t, DeviceId id) {
             t.add_peer(id);  // a peer first: a connected device is never added as one
             t.connect_api2(id);
         },
         std::nullopt},
    };
    const fs::path file = write_file("a/report.pdf");
    DeviceId id = device;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++id;  // devices stay known: each case has one of its own
        c.set_up(*this, id);
        EXPECT_EQ(error_of(send_file(id, file)), c.error);
        const auto list = outgoing();
        ASSERT_EQ(list.size(), 1u);
        const OutgoingFile& record = list[0].second;
        EXPECT_EQ(record.peer, id);
        EXPECT_EQ(record.name, "report.pdf");
        EXPECT_EQ(record.uri, Uri::from_path(file.string()));
        EXPECT_EQ(record.status, TransferState::Paused);
        EXPECT_EQ(record.sync_record.action, SyncAction::Resume);
        // The size stays unset at this point, although the file exists and holds five bytes.
        EXPECT_EQ(record.size, std::nullopt);
        // Without this removal the next case would find two records and fail its size check.
        storage->remove_outgoing(list[0].first);
    }
}

TEST_F(SendingTest, TheSameFileAgainReusesItsRecord) {
    const fs::path first = write_file("a/report.pdf");
    const fs::path second = write_file("b/report.pdf");
    EXPECT_EQ(error_of(send_file(device, first)), not_connected);
    const RecordId id = outgoing().at(0).first;
    (void)storage->swap_outgoing_error(id, TaError::other("failed"));
    (void)storage->merge_outgoing_sync_record(id, sync_record_now(SyncAction::Pause));

    EXPECT_EQ(error_of(send_file(device, second)), not_connected);
    const auto list = outgoing();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].first, id);
    EXPECT_EQ(list[0].second.uri, Uri::from_path(second.string()));
    EXPECT_EQ(list[0].second.error, std::nullopt);
    EXPECT_EQ(list[0].second.sync_record.action, SyncAction::Resume);
}

TEST_F(SendingTest, AnotherFileUnderTheNameOfARunningSendIsRefused) {
    const fs::path first = write_file("a/same.bin");
    const fs::path second = write_file("b/same.bin");
    connect_api2(device);
    ASSERT_EQ(error_of(send_file(device, first)), std::nullopt);
    const RecordId id = outgoing().at(0).first;
    for (TransferState running :
         {TransferState::Indeterminate, TransferState::Starting, TransferState::Progress}) {
        SCOPED_TRACE(static_cast<int>(running));
        // A task sends the first file, as the resumer started it.
        ASSERT_TRUE(storage->set_outgoing_state(id, running));
        // A full copy is taken so that the refused send can be checked against every field that
        // equality covers, not only the URI.
        const OutgoingFile before = outgoing().at(0).second;

        EXPECT_EQ(error_of(send_file(device, second)),
                  TaError::user_friendly("a file of this name is being sent to this device"));
        ASSERT_EQ(outgoing().size(), 1u);
        // Nothing of the record changed: it shows the file being sent.
        EXPECT_EQ(*outgoing().at(0).second.uri.path(), first.string());
        EXPECT_TRUE(outgoing().at(0).second == before);
        // The same file again is the same transfer: it goes on as it is.
        EXPECT_EQ(error_of(send_file(device, first)), std::nullopt);
        EXPECT_EQ(*outgoing().at(0).second.uri.path(), first.string());
        // The next round then enters its running state from Paused, as the first one did.
        ASSERT_TRUE(storage->set_outgoing_state(id, TransferState::Paused));
    }
}

TEST_F(SendingTest, SendFileRefusesWhatIsNoFileBeforeStoringAnything) {
    const fs::path fifo = os->root() / "fifo";
    // Opening a FIFO for reading blocks until a writer appears, so the service has to look at the
    // file type before it opens the file.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // With the device connected, no refusal below can be blamed on a missing connection.
    connect_api2(device);
    struct Case {
        std::optional<DeviceId> to;
        std::optional<fs::path> path;
        TaError error;
    };
    const TaError required = TaError::invariant("device_id and uri are required");
    const TaError not_regular = TaError::user_friendly("not a regular file");
    // The last row shows the order of the checks: "/" is a directory like the root above it, but
    // it has no file name, and that error is the one answered.
    const Case cases[] = {
        {std::nullopt, write_file("f"), required},
        {device, std::nullopt, required},
        {device, os->root(), not_regular},
        {device, fifo, not_regular},  // must not wait for a writer
        {device, fs::path("/dev/zero"), not_regular},
        {device, fs::path("/"), TaError::user_friendly("invalid file name")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of(send_file(c.to, c.path)), c.error)
            << (c.path ? c.path->string() : "no path");
    }
    // One check after the loop is enough, since a record left by any case would still be there.
    EXPECT_TRUE(outgoing().empty());
}

TEST_F(SendingTest, SendFileToAPeerAnswersTheSendingsFailureAndKeepsTheRecord) {
    add_peer(device);
    // The stub serves no file stream, so the peer's call fails.
    EXPECT_TRUE(error_of(send_file(device, write_file("a/report.pdf"))).has_value());
    const auto list = outgoing();
    ASSERT_EQ(list.size(), 1u);
    // The failed sending must not leave the record in a running state, for which the service can
    // refuse another file of the same name.
    EXPECT_EQ(list[0].second.status, TransferState::Paused);
}

TEST_F(SendingTest, SendTextStoresWhatGoesOverApi2AndWhatAPeerTook) {
    std::vector<::api::SendMessageReq> received;
    std::mutex mutex;
    // The stub peer calls this on a gRPC thread while the test reads the list on its own, hence
    // the mutex.
    peer.on_send_message = [&](const ::api::SendMessageReq& request) {
        std::lock_guard lock(mutex);
        received.push_back(request);
        return grpc::Status::OK;
    };
    struct Case {
        const char* name;
        std::function<void(SendingTest&, DeviceId)> set_up;
        std::optional<TaError> error;
        // The delivery status the stored text must have, or std::nullopt when no text may be
        // stored.
        std::optional<DeliveryStatus> stored;
        bool to_peer = false;
    };
    const Case cases[] = {
        {"unknown device", [](SendingTest&, DeviceId) {}, not_connected, std::nullopt},
        {"api2, connected", [](SendingTest& t, DeviceId id) { t.connect_api2(id); }, std::nullopt,
         DeliveryStatus::NotDelivered},
        {"api2, waiting", [](SendingTest& t, DeviceId id) { t.know_api2(id); }, will_continue,
         DeliveryStatus::NotDelivered},
        {"peer", [](SendingTest& t, DeviceId id) { t.add_peer(id); }, std::nullopt,
         DeliveryStatus::Delivered, true},
        {"known both ways goes over api2",
         [](SendingTest& t, DeviceId id) {
             t.add_peer(id);  // a peer first: a connected device is never added as one
             t.connect_api2(id);
         },
         std::nullopt, DeliveryStatus::NotDelivered},
    };
    DeviceId id = device;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++id;
        c.set_up(*this, id);
        // Taken before the call as a lower bound for the timestamp, both in storage and in the
        // request the peer received.
        const auto before = UtcTime::now();
        // An empty text is a valid message and is stored and delivered like any other.
        EXPECT_EQ(error_of(send_text(id, "")), c.error);
        const auto list = texts();
        ASSERT_EQ(list.size(), c.stored ? 1u : 0u);
        if (c.stored) {
            const TextMessage& text = list[0].second;
            EXPECT_EQ(text.peer, id);
            EXPECT_EQ(text.direction, Direction::Outgoing);
            EXPECT_EQ(text.text, "");
            EXPECT_EQ(text.delivery_status, *c.stored);
            EXPECT_GE(text.ts, before);
            storage->remove_text(list[0].first);
        }
        {
            std::lock_guard lock(mutex);
            // This count proves the route. The device known both ways could be reached at the stub
            // peer, so an empty list shows that its text was left to api2.
            ASSERT_EQ(received.size(), c.to_peer ? 1u : 0u);
            if (c.to_peer) {
                // The request names the sender, not the device it is addressed to.
                EXPECT_EQ(device_id_from_proto(received[0].id()), own_id);
                EXPECT_GE(static_cast<std::int64_t>(received[0].ts().inner()),
                          before.unix_millis());
            }
            received.clear();
        }
    }
    EXPECT_EQ(error_of(send_text(std::nullopt, "x")),
              TaError::invariant("device_id and text are required"));
}

// The control service takes a text as long as a peer takes, far above gRPC's default 4 MiB,
// and refuses a longer one with its reason before anything is kept.
TEST_F(SendingTest, SendTextTakesTheLongestTextAPeerTakesAndRefusesALongerOne) {
    connect_api2(device);
    // The different last byte makes sure that the very end of the text arrives in its place.
    std::string longest(max_text_bytes, 'a');
    longest.back() = 'z';
    ASSERT_TRUE(send_text(device, longest).ok());
    auto list = texts();
    ASSERT_EQ(list.size(), 1u);
    // A plain comparison inside EXPECT_TRUE keeps a failure from printing both of these very long
    // strings, as EXPECT_EQ would.
    EXPECT_TRUE(list[0].second.text == longest);
    storage->remove_text(list[0].first);

    // One byte more is the smallest text that must be refused. The answer is the service's own
    // error with both numbers, so the request got past gRPC's receive limit.
    longest.push_back('!');
    const auto error = error_of(send_text(device, longest));
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), TaError::Kind::UserFriendly);
    EXPECT_EQ(error->text(), fmt::format("The text is too long to send: {} bytes, at most {}",
                                         max_text_bytes + 1, max_text_bytes));
    EXPECT_TRUE(texts().empty());
}

TEST_F(SendingTest, SendTextToAPeerThatRefusesOrIsSilentStoresNothing) {
    add_peer(device);
    const TaError refused = TaError::user_friendly("the peer says no");
    peer.on_send_message = [&](const ::api::SendMessageReq&) { return status_from_error(refused); };
    // The peer's error reaches the caller unchanged, with its kind and text.
    EXPECT_EQ(error_of(send_text(device, "hi")), refused);

    // A device on the peer port that takes the connection and never answers.
    asio::io_context context;
    // The acceptor listens but accept is never called. The kernel completes the TCP handshake by
    // itself, so the connection opens and then stays silent. It takes the stub's port on another
    // loopback address, because only the address of the peer is changed below.
    asio::ip::tcp::acceptor silent(context, {asio::ip::make_address("127.0.0.2"), peer.port()});
    Peer listed = *storage->peer_by_id(device);
    Peer moved{device, "stub", asio::ip::make_address("127.0.0.2")};
    ASSERT_TRUE(storage->update_peer(listed, moved));
    const auto error = error_of(send_text(device, "hi"));
    ASSERT_TRUE(error.has_value());
    // A silent peer gives an error of kind Other, unlike the user-friendly refusal above.
    EXPECT_EQ(error->kind(), TaError::Kind::Other);
    // Covers both sends, the refused one and the unanswered one.
    EXPECT_TRUE(texts().empty());
}

// Two promises fix the order: the peer has the text, the caller cancels and returns, and only then
// does the peer answer. The text must be recorded even so, since the peer did take it.
TEST_F(SendingTest, ATextThePeerTookStaysRecordedWhenTheCallerCancels) {
    add_peer(device);
    std::promise<void> took;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // The shared future is captured by copy, so the handler holds its own reference to the state
    // it waits on.
    peer.on_send_message = [&, released](const ::api::SendMessageReq&) {
        took.set_value();
        released.wait();
        return grpc::Status::OK;
    };
    // The peer answers once the caller has cancelled, and at the latest when this test ends.
    bool answered = false;
    // The flag lets this run twice, once in the test and once from the guard; a second set_value
    // on the promise would throw.
    const auto answer = [&] {
        if (!std::exchange(answered, true)) release.set_value();
    };
    // A scope guard: its deleter also runs when an ASSERT returns early, so the handler is not
    // left waiting. The pointer is only a non-null token, because unique_ptr skips the deleter for
    // null.
    const std::unique_ptr<void, std::function<void(void*)>> at_end(&answered,
                                                                   [&](void*) { answer(); });
    grpc::ClientContext context;
    context.set_deadline(testing::soon());
    grpc::Status status;
    // The call blocks until it is cancelled, so it needs a thread of its own.
    std::thread caller([&] {
        ::cli::SendTextReq request;
        *request.mutable_device_id() = device_id_to_proto(device);
        request.set_text("kept");
        ::cli::SendTextRep reply;
        status = stub->SendText(&context, request, &reply);
    });
    // The result is kept and asserted only after the join. An ASSERT that returned here would
    // destroy a joinable thread, which ends the whole process.
    const bool peer_took =
        took.get_future().wait_until(testing::soon()) == std::future_status::ready;
    context.TryCancel();
    caller.join();
    ASSERT_TRUE(peer_took);
    // The peer has not been released yet, so the call ended through the cancellation and not with
    // a reply.
    EXPECT_EQ(status.error_code(), grpc::StatusCode::CANCELLED);
    answer();
    // Nothing signals the caller once its call is over, so the test has to poll until the record
    // appears.
    EXPECT_TRUE(testing::wait_until([&] { return texts().size() == 1; }));
    const TextList list = texts();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].second.text, "kept");
    EXPECT_EQ(list[0].second.delivery_status, DeliveryStatus::Delivered);
}

}  // namespace
}  // namespace tavirin::service::cli
