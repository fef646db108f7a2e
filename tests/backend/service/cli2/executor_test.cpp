// The executor's own commands: which tasks it accepts, the settings answers, WhatsNew, a reply
// queue nobody reads, and the stream registry.

#include <gtest/gtest.h>

#include "cli2_fixture.hpp"
#include "core/ta_error.hpp"
#include "core/vocabulary_conv.hpp"
#include "service/cli/faq.hpp"

namespace tavirin::service::cli2 {
namespace {

using testing::Cli2Test;
using testing::Message;
using testing::variant_name;
using testing::wait_until;
using LogCapture = service::api::testing::LogCapture;

// An answer variant fed in as if it were a command: the executor has to treat it as unexpected
// although the message itself is well formed.
Message faq_rep(std::string text) {
    Message m;
    m.set_faq_rep(std::move(text));
    return m;
}
// Leaves out either field of the request. Both are submessages, so an unset one is distinguishable
// from an empty one, and the expected log lines show it as None.
Message send_file(bool with_device, bool with_uri) {
    Message m;
    auto* request = m.mutable_send_file_req();
    if (with_device) *request->mutable_device_id() = device_id_to_proto(77);
    if (with_uri) *request->mutable_uri() = uri_to_proto(Uri::from_path("/tmp/x.bin"));
    return m;
}

// Covers a task with no message, messages that are not commands, and commands lacking a required
// field. They share one outcome: a single error line and no answer, so a client gets no reply to
// wait for.
TEST_F(Cli2Test, UnexpectedTasksAreLoggedAndAnsweredWithNothing) {
    Message send_text_without_device;
    send_text_without_device.mutable_send_text_req()->set_text("hi");
    Message error_as_command;
    error_as_command.mutable_error()->set_other("x");
    const struct Case {
        const char* name;
        std::optional<Message> message;
        std::string line;
    } cases[] = {
        {"no message", std::nullopt, "unexpected task: None"},
        {"an answer", faq_rep("a\"b"), "unexpected task: Some(FaqRep(\"a\\\"b\"))"},
        {"an error", error_as_command,
         "unexpected task: Some(Error(TaError { inner: Some(Other(\"x\")) }))"},
        {"SendFileReq without uri", send_file(true, false),
         "unexpected task: Some(SendFileReq(SendFileReq { device_id: Some(U128 { high: 0, "
         "low: 77 }), uri: None }))"},
        {"SendFileReq without device", send_file(false, true), "unexpected task: Some(SendFileReq"},
        {"SendTextReq without device", send_text_without_device,
         "unexpected task: Some(SendTextReq(SendTextReq { device_id: None, text: \"hi\" }))"},
    };
    // The expected text need not be the whole log line: the case without a device stops right
    // after "SendFileReq", while the others spell the message out to its closing brackets.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh capture per case, so that the count of 1 cannot include a line logged for an
        // earlier case.
        LogCapture log;
        execute(c.message);
        EXPECT_EQ(log.count("error [tavirin::service::cli2] " + c.line), 1u);
        EXPECT_TRUE(answers().empty());
    }
    // The half-filled send requests must not leave a transfer behind either, even where the device
    // or the uri was given.
    EXPECT_TRUE(storage->subscribe_outgoing().borrow()->empty());
}

TEST_F(Cli2Test, SettingsCommands) {
    Message m;
    m.mutable_downloads_dir_req();
    // Calling the mutable accessor is enough to select this variant of the message; the request
    // has no fields that need filling in.
    execute(m, 5);
    auto got = answers();
    ASSERT_EQ(got.size(), 1u);
    // The answer carries the id of the task that asked, here 5, which is how a reader of the
    // shared queue tells answers apart.
    EXPECT_EQ(got[0].id, 5u);
    ASSERT_EQ(variant_name(got[0]), "downloads_dir_rep");
    EXPECT_EQ(uri_from_proto(got[0].message->downloads_dir_rep().inner()),
              Uri::from_path(os().default_downloads().string()));

    // The flag's previous value each time.
    for (const bool previous : {false, true}) {
        // Both rounds set the flag to true. The first answer is false, the value before any
        // command, and the second is true, the value the first round stored.
        Message asked;
        asked.set_set_name_is_asked_req(true);
        execute(asked, 6);
        got = answers();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].message->set_name_is_asked_rep(), previous);
    }

    // The two commands ending in pub produce no answer, so their effect is checked from outside:
    // the removal setting through a later request, the name directly in the storage.
    Message confirm;
    confirm.set_set_confirm_incoming_file_removal_pub(false);
    execute(confirm);
    Message name;
    name.set_set_name_pub("desk");
    execute(name);
    EXPECT_TRUE(answers().empty());
    Message read;
    read.mutable_confirm_incoming_file_removal_req();
    execute(read, 7);
    got = answers();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_FALSE(got[0].message->confirm_incoming_file_removal_rep());
    EXPECT_EQ(storage->name(), "desk");

    Message faq;
    faq.mutable_faq_req();
    execute(faq, 8);
    got = answers();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].message->faq_rep(), cli::faq_html());
}

// The task must hold a message. Reading whats_new_rep from another variant would give protobuf's
// default instance and so an empty list, which is why the table test below checks the variant name
// as well.
std::vector<std::string> whats_new_versions(const Cli2Task& task) {
    std::vector<std::string> out;
    for (const auto& v : task.message->whats_new_rep().changelog_slice().versions()) {
        out.push_back(v.version());
    }
    return out;
}

// The comparison is strict and goes by number: 1.5.2 yields just 1.5.3, and 1.5.3 yields nothing.
// 1.10.0 also yields nothing, though compared as text it would sort before 1.5.2 and list both
// entries. With no stored version the list is empty, not the full changelog.
TEST_F(Cli2Test, WhatsNewListsTheVersionsNewerThanTheLastRun) {
    using V = std::vector<std::string>;
    const struct Case {
        std::optional<std::string> last_run;
        V expected;
    } cases[] = {
        {"1.5.2", {"1.5.3"}},
        {"1.5.1", {"1.5.2", "1.5.3"}},
        {"0.9.0", {"1.5.2", "1.5.3"}},
        {"1.5.3", {}},
        {"1.5.4", {}},
        {"1.10.0", {}},
        {std::nullopt, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.last_run.value_or("none"));
        std::optional<Version> stored;
        if (c.last_run) stored = *parse_version(*c.last_run);
        storage->set_last_run_version(stored);
        Message m;
        m.mutable_whats_new_req();
        execute(m, 3);
        auto got = answers();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(variant_name(got[0]), "whats_new_rep");
        // Having nothing to list still gives a present, empty slice, so this has to hold for the
        // cases that expect no versions too.
        EXPECT_TRUE(got[0].message->whats_new_rep().has_changelog_slice());
        EXPECT_EQ(whats_new_versions(got[0]), c.expected);
        // Replacing returns the previous value, which shows that the command itself stored the
        // current version as the last run. The same request repeated would therefore not list
        // these entries again.
        EXPECT_EQ(storage->replace_last_run_version(std::nullopt), current_version());
    }
    // The change texts travel with their version.
    storage->set_last_run_version(*parse_version("1.5.2"));
    Message m;
    m.mutable_whats_new_req();
    execute(m);
    const auto got = answers();
    ASSERT_EQ(got.size(), 1u);
    // Index 0 is valid because a last run of 1.5.2 leaves exactly one newer version, 1.5.3.
    const auto& entry = got[0].message->whats_new_rep().changelog_slice().versions(0);
    EXPECT_EQ(entry.changes_size(), 3);
    EXPECT_EQ(entry.changes(0), "Support macOS 12.");
}

// The last run version is not meaningful until the settings are loaded, so the command has to
// suspend, and must neither answer nor overwrite the stored version before then.
TEST_F(Cli2Test, WhatsNewWaitsForTheUserData) {
    storage->set_settings_loaded(false);
    storage->set_last_run_version(*parse_version("1.5.2"));
    Message m;
    m.mutable_whats_new_req();
    // Spawned instead of passed to execute, which would wait for the command to finish while the
    // flag it waits for is set further down in this same test.
    async::Task<void> execution = async::spawn(rt(), handle_task(Cli2Task{m, 9}, context));
    EXPECT_EQ(storage->subscribe_last_run_version().get(), *parse_version("1.5.2"));
    EXPECT_TRUE(answers().empty());
    storage->set_settings_loaded(true);
    // The command resumes on the runtime, so its answer is polled for instead of being read at
    // once.
    auto answer = next_answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(whats_new_versions(*answer), (std::vector<std::string>{"1.5.3"}));
    EXPECT_TRUE(execution.wait().ok());
}

// Nobody reads the queue: the first answer stays, every later one is lost, and nothing else
// changes.
class FullQueue : public Cli2Test {
protected:
    // Room for a single answer, so the second unread one already finds the queue full.
    FullQueue() : Cli2Test(1) {}
};

TEST_F(FullQueue, KeepsTheFirstAnswerAndDropsTheRest) {
    LogCapture log;
    // A stream that has sent its first message (taken here) runs on with nowhere to send.
    Message start;
    start.mutable_peers_stream_start();
    execute(start, 4);
    // Taking the stream's first message frees the only slot, which the answer with id 1 then
    // fills. Those with ids 2 and 3 have nowhere to go, and execute must still return for them.
    ASSERT_TRUE(next_answer());
    for (std::uint64_t id = 1; id <= 3; ++id) {
        Message m;
        m.set_set_name_is_asked_req(true);
        execute(m, id);
    }
    // Gives the running stream something to report while the slot is occupied. It has to survive
    // that, since the End below must still find it and log its termination.
    ASSERT_TRUE(storage->add_peer_if_unknown(Peer{5, "p", asio::ip::make_address("127.0.0.5")}));
    Message end;
    end.mutable_peers_stream_end();
    execute(end, 4);
    EXPECT_TRUE(wait_until([&] { return log.count("terminating peers stream 4") == 1; }));

    const auto got = answers();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].id, 1u);
    EXPECT_FALSE(got[0].message->set_name_is_asked_rep());
    // The lost answers' work was done all the same.
    EXPECT_TRUE(storage->set_name_is_asked(false));
}

// Streams are registered by id alone: a second start under the same id takes over the entry, and
// an End looks up the id whatever its own kind.
TEST_F(Cli2Test, StreamRegistry) {
    LogCapture log;
    auto start = [&](auto mutate, std::uint64_t id) {
        Message m;
        mutate(m);
        execute(m, id);
    };
    auto peers_start = [](Message& m) { m.mutable_peers_stream_start(); };
    // Two starts under one id: both run, and only the second can be stopped.
    start(peers_start, 7);
    start(peers_start, 7);
    std::size_t first_messages = 0;
    // Taking the answers empties the queue, so the count is summed over the polls: the two first
    // messages may arrive in different ones.
    ASSERT_TRUE(wait_until([&] { return (first_messages += answers().size()) == 2; }));
    start([](Message& m) { m.mutable_peers_stream_end(); }, 7);
    ASSERT_TRUE(wait_until([&] { return log.count("terminating peers stream 7") == 1; }));
    // Discards anything still queued, so that the next answer can only be caused by the peer added
    // below.
    answers();
    ASSERT_TRUE(storage->add_peer_if_unknown(Peer{5, "p", asio::ip::make_address("127.0.0.5")}));
    auto update = next_answer();
    ASSERT_TRUE(update);
    EXPECT_EQ(update->id, 7u);
    EXPECT_EQ(update->message->peers_stream_msg().inner_size(), 1);
    // The End of the orphaned stream finds nothing.
    start([](Message& m) { m.mutable_peers_stream_end(); }, 7);
    // The capture spans the whole test, so a count still at 1 means the second End stopped
    // nothing.
    EXPECT_EQ(log.count("terminating peers stream 7"), 1u);

    // An End of another kind stops whatever runs under its id.
    start([](Message& m) { m.mutable_network_interfaces_stream_start(); }, 8);
    ASSERT_TRUE(next_answer());  // it has run
    // The log line awaited below names the network interface stream, the kind that was running,
    // not the chat kind named in this End.
    start([](Message& m) { m.mutable_chat_stream_end(); }, 8);
    EXPECT_TRUE(
        wait_until([&] { return log.count("terminating network interface stream 8") == 1; }));
}

TEST_F(Cli2Test, ChatStream) {
    LogCapture log;
    auto chat_start = [&](DeviceId device, std::uint64_t id) {
        Message m;
        *m.mutable_chat_stream_start() = device_id_to_proto(device);
        execute(m, id);
    };
    // Neither a peer nor a known device: one Error, and the stream ends by itself.
    chat_start(99, 1);
    auto answer = next_answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->id, 1u);
    EXPECT_EQ(error_from_proto(answer->message->error()), TaError::user_friendly("not found"));
    EXPECT_TRUE(wait_until([&] { return log.count("terminating chat stream 1") == 1; }));
    // Checked after the termination line, when the stream can no longer send: the error was its
    // single answer, with no started message.
    EXPECT_TRUE(answers().empty());

    // A known device without a connection: started, then its chat.
    storage->restore_devices({Device{44, "laptop"}});
    TextMessage text;
    text.peer = 44;
    text.text = "hello";
    // Stored before the stream starts, so the first chat message after the started answer already
    // contains it.
    storage->add_text(text);
    chat_start(44, 2);
    answer = next_answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(variant_name(*answer), "chat_stream_started");
    answer = next_answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->id, 2u);
    ASSERT_EQ(answer->message->chat_stream_msg().messages_size(), 1);
}

// A send refused while the receiver held its name goes on by itself only towards an api2 device:
// its row waits for its turn there, and shows paused with the refusal towards a peer of the gRPC
// peer service alone, where nothing takes it up but the user's Resume.
TEST_F(Cli2Test, AChatStreamShowsWaitingOnlyWhatTheResumersTakeUp) {
    // 44 is a known device and 45 merely a peer. Both rows below carry the same refusal and the
    // same sync action, so the kind of receiver alone decides between indeterminate and paused.
    storage->restore_devices({Device{44, "laptop"}});
    ASSERT_TRUE(storage->add_peer_if_unknown(Peer{45, "phone", testing::loopback}));
    const TaError refused = TaError::other(std::string(receive_running_text));
    struct Case {
        DeviceId peer;
        voc::TransferStatus shown;
    };
    const Case cases[] = {{44, voc::indeterminate}, {45, voc::paused}};
    std::uint64_t stream = 10;
    // The next answer of this stream: an earlier one may still send a snapshot before its end.
    auto next_of = [&](std::uint64_t id) {
        // Drops answers with other ids, such as a late snapshot of stream 11 while 12 is awaited.
        // Ends with no value once a wait runs into its deadline.
        std::optional<Cli2Task> answer;
        while ((answer = next_answer()) && answer->id != id) {
        }
        return answer;
    };
    for (const Case& c : cases) {
        OutgoingFile out;
        out.peer = c.peer;
        out.name = "busy.bin";
        out.uri = Uri::from_path("/files/busy.bin");
        out.ts = UtcTime::now();
        out.sync_record = sync_record_now(SyncAction::Resume);
        out.error = refused;
        (void)storage->add_outgoing(out);
        Message m;
        *m.mutable_chat_stream_start() = device_id_to_proto(c.peer);
        // Incremented before use, so the two cases run as streams 11 and 12 and their answers
        // cannot be confused.
        execute(m, ++stream);
        auto answer = next_of(stream);
        ASSERT_TRUE(answer);
        EXPECT_EQ(variant_name(*answer), "chat_stream_started");
        answer = next_of(stream);
        ASSERT_TRUE(answer);
        const auto& chat = answer->message->chat_stream_msg();
        ASSERT_EQ(chat.messages_size(), 1);
        EXPECT_EQ(chat.messages(0).file().transfer_status(), c.shown) << "peer " << c.peer;
        // The refusal stays on the row in both cases, so a waiting transfer shows its reason as
        // well.
        EXPECT_EQ(error_from_proto(chat.messages(0).file().error()), refused);
        Message end;
        end.mutable_chat_stream_end();
        execute(end, stream);
    }
}

}  // namespace
}  // namespace tavirin::service::cli2
