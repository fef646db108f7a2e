// The six transfer commands: their answers, and what stays changed, against a stub peer of the
// gRPC peer service on loopback.

#include <gtest/gtest.h>

#include <functional>

#include "backend/service/api/stub_peer.hpp"
#include "cli2_fixture.hpp"
#include "core/vocabulary_conv.hpp"

namespace tavirin::service::cli2 {
namespace {

using testing::Cli2Test;
using testing::command;
using testing::Message;
using testing::variant_name;
using LogCapture = service::api::testing::LogCapture;
using StubPeer = service::api::testing::StubPeer;

// The first id is registered with the stub's address by the fixture; the second never is, so a
// transfer with it finds nobody to connect to.
const DeviceId stub_id = 50;
const DeviceId unknown_peer = 51;

// What a command answered: the variant's name, or the error.
struct Answer {
    std::string variant;
    std::optional<TaError> error;
};

// Fixture that points the executor at a stub peer. Tests put records straight into the storage in
// a chosen state, run one command through `answer_to`, then read the state back. The stub is a
// member, so it already has its address and port when the constructor body uses them.
class TransferCommands : public Cli2Test {
protected:
    TransferCommands() {
        EXPECT_TRUE(storage->add_peer_if_unknown(Peer{stub_id, "stub", stub.address()}));
        context.peer_port = stub.port();
    }

    // Runs one command and demands exactly one answer with the same id. On any other count it
    // records a failure and returns an empty Answer, since an ASSERT can't be used in a function
    // that returns a value.
    Answer answer_to(const Message& m) {
        execute(m, 21);
        const auto got = answers();
        EXPECT_EQ(got.size(), 1u);
        if (got.size() != 1) return {};
        EXPECT_EQ(got[0].id, 21u);
        Answer answer{variant_name(got[0]), std::nullopt};
        if (got[0].message->has_error()) answer.error = error_from_proto(got[0].message->error());
        return answer;
    }

    // Restoring lets the test choose the id and the state, Progress included, without running a
    // transfer. It can be called again for another record: the resume test adds two to each list
    // and finds them all afterwards.
    void add_incoming(RecordId id, DeviceId peer, TransferState state) {
        IncomingFile file;
        file.peer = peer;
        file.name = "in-" + std::to_string(id) + ".bin";
        file.status = state;
        storage->restore_incoming({{id, file}});
    }
    void add_outgoing(RecordId id, DeviceId peer, TransferState state) {
        OutgoingFile file;
        file.peer = peer;
        file.name = "out-" + std::to_string(id) + ".bin";
        file.status = state;
        // The path is only recorded; no file is created there.
        file.uri = Uri::from_path((os().root() / file.name).string());
        storage->restore_outgoing({{id, file}});
    }
    // `at(0)` throws if the record is gone, so a lost record fails the test instead of reading as
    // some state.
    TransferState incoming_state(RecordId id) {
        return storage->incoming_by_id(id).at(0).second.status;
    }
    TransferState outgoing_state(RecordId id) {
        return storage->outgoing_by_id(id).at(0).second.status;
    }

    StubPeer stub;
};

// With no records stored, pausing either way and removing an outgoing transfer succeed as if done,
// while removing an incoming one and both resumes answer "not found".
TEST_F(TransferCommands, UnknownIds) {
    const struct Case {
        // A pointer to the Message setter that both selects the command and stores the id, so one
        // loop covers all six.
        void (Message::*set)(std::uint64_t);
        const char* answer;
        std::optional<TaError> error;
    } cases[] = {
        {&Message::set_pause_outgoing_file_req, "pause_outgoing_file_rep", std::nullopt},
        {&Message::set_pause_incoming_file_req, "pause_incoming_file_rep", std::nullopt},
        {&Message::set_remove_outgoing_file_req, "remove_outgoing_file_rep", std::nullopt},
        {&Message::set_remove_incoming_file_req, "error", TaError::user_friendly("not found")},
        {&Message::set_resume_outgoing_file_req, "error", TaError::user_friendly("not found")},
        {&Message::set_resume_incoming_file_req, "error", TaError::user_friendly("not found")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        const Answer answer = answer_to(command(c.set, 999));
        EXPECT_EQ(answer.variant, c.answer);
        EXPECT_EQ(answer.error, c.error);
    }
}

// Records 1 and 2 are already in Progress and must be refused. The last three cases all resume
// record 4, one after another, so each must leave it Paused or the next would be refused as
// already running.
TEST_F(TransferCommands, ResumesOfATransferWithAPeerOfTheGrpcService) {
    using State = TransferState;
    add_outgoing(1, stub_id, State::Progress);
    add_incoming(2, stub_id, State::Progress);
    add_outgoing(3, unknown_peer, State::Paused);
    add_incoming(4, stub_id, State::Paused);
    const struct Case {
        const char* name;
        Message command;
        std::function<grpc::Status()> peer;  // the stub's answer to ResumeOutgoingFile
        std::optional<TaError> error;        // none: the Rep
        std::string log;
    } cases[] = {
        {"outgoing already running", command(&Message::set_resume_outgoing_file_req, 1), nullptr,
         TaError::user_friendly("already resumed"), ""},
        {"incoming already running", command(&Message::set_resume_incoming_file_req, 2), nullptr,
         TaError::user_friendly("already paused"), ""},
        {"outgoing to nobody", command(&Message::set_resume_outgoing_file_req, 3), nullptr,
         TaError::user_friendly("not connected"), ""},
        {"the peer refuses with an error", command(&Message::set_resume_incoming_file_req, 4),
         [] { return status_from_error(TaError::user_friendly("nope")); },
         TaError::user_friendly("nope"),
         "error [tavirin::service::cli2] [resume-incoming-file] "
         "failed, status: Unknown"},
        {"the peer fails with a plain status", command(&Message::set_resume_incoming_file_req, 4),
         [] { return grpc::Status(grpc::StatusCode::INTERNAL, "plain"); }, TaError::other("plain"),
         "[resume-incoming-file] failed"},
        {"the peer has sent the file", command(&Message::set_resume_incoming_file_req, 4),
         [] { return grpc::Status::OK; }, std::nullopt,
         "trace [tavirin::service::cli2] [resume-incoming-file] succeeded"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cases without a peer function come first, before any handler is installed. The handler
        // refers to `c`, which is fine because the command is answered within the same turn of the
        // loop.
        if (c.peer) stub.on_resume = [&](const ::api::ResumeFileReq&) { return c.peer(); };
        // Made anew for each case and before the command runs. The plain failure's text is also
        // part of the line logged by the refusal before it, so a capture shared by both would
        // count 2.
        LogCapture log;
        const Answer answer = answer_to(c.command);
        EXPECT_EQ(answer.error, c.error);
        if (!c.error) {
            EXPECT_EQ(answer.variant, "resume_incoming_file_rep");
        }
        // An empty text means that the log isn't checked, not that nothing may be logged.
        if (!c.log.empty()) {
            EXPECT_EQ(log.count(c.log), 1u);
        }
    }
    // Refused: untouched; reached or not: back where they were.
    EXPECT_EQ(outgoing_state(1), State::Progress);
    EXPECT_EQ(incoming_state(2), State::Progress);
    EXPECT_EQ(outgoing_state(3), State::Paused);
    EXPECT_EQ(incoming_state(4), State::Paused);
    // The state falls back to Paused after each attempt, but the sync record keeps the last thing
    // asked for.
    EXPECT_EQ(storage->incoming_by_id(4).at(0).second.sync_record.action, SyncAction::Resume);
}

// The peer no longer has the file: its user removed it. The answer goes on as it came, and the
// row says what it means.
TEST_F(TransferCommands, AResumeThatThePeerDoesNotFindLeavesTheRowSayingTheSenderRemovedIt) {
    // Two results are compared: the answer carries the peer's "not found" unchanged, while the
    // stored record gets a text of its own for the user and returns to Paused.
    add_incoming(4, stub_id, TransferState::Paused);
    stub.on_resume = [](const ::api::ResumeFileReq&) {
        return status_from_error(TaError::user_friendly("not found"));
    };
    const Answer answer = answer_to(command(&Message::set_resume_incoming_file_req, 4));
    EXPECT_EQ(answer.error, TaError::user_friendly("not found"));
    const IncomingFile record = storage->incoming_by_id(4).at(0).second;
    EXPECT_EQ(record.status, TransferState::Paused);
    EXPECT_EQ(record.error, TaError::user_friendly("the sender removed this file"));
}

TEST_F(TransferCommands, AResumeWhosePeerTakesNoConnectionFailsWithTheClientsError) {
    add_incoming(4, stub_id, TransferState::Paused);
    // A port where nothing listens.
    {
        asio::io_context io;
        // Port 0 lets the system pick a free port. Its number must be read while the acceptor is
        // open; leaving the block then closes it.
        asio::ip::tcp::acceptor closed(io, {stub.address(), 0});
        context.peer_port = closed.local_endpoint().port();
    }
    const Answer answer = answer_to(command(&Message::set_resume_incoming_file_req, 4));
    ASSERT_TRUE(answer.error);
    EXPECT_EQ(answer.error->kind(), TaError::Kind::Other);
    // The wording belongs to the gRPC client, so the test only asks that there is some text.
    EXPECT_NE(answer.error->text(), "");
    EXPECT_EQ(incoming_state(4), TransferState::Paused);
}

TEST_F(TransferCommands, RemovingAnIncomingTransferWithoutItsPartialFile) {
    // A finished receive has renamed its partial file; the removal has nothing to fail on.
    add_incoming(6, stub_id, TransferState::Paused);
    const Answer answer = answer_to(command(&Message::set_remove_incoming_file_req, 6));
    // The same command answers "not found" for an unknown id; here the record exists and only its
    // file is absent, so the removal succeeds and the record goes.
    EXPECT_EQ(answer.variant, "remove_incoming_file_rep");
    EXPECT_EQ(answer.error, std::nullopt);
    EXPECT_TRUE(storage->incoming_by_id(6).empty());
}

}  // namespace
}  // namespace tavirin::service::cli2
