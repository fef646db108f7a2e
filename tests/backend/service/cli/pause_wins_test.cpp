// The user's last act wins over the gRPC peer service: a Pause that lands while an attempt waits
// to claim its record, at the moment the attempt would claim it, keeps the record paused and
// sends nothing, whatever route began the attempt. Over api2 the resumers' claims are held to the
// same rule (transfer/late_pause_test.cpp).

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>

#include "backend/transfer/two_devices.hpp"
#include "core/partial_file.hpp"
#include "core/vocabulary_conv.hpp"
#include "grpc_sender_fixture.hpp"
#include "service/cli/transfer_control.hpp"
#include "service/cli2/resume_send.hpp"
#include "service/cli2/transfer_commands.hpp"
#include "support/earlier_receive.hpp"
#include "support/files.hpp"

namespace tavirin::service::cli::pause_wins {
namespace {

namespace fs = std::filesystem;
using transfer::testing::BelowTheGate;
using transfer::testing::file_len;
using transfer::testing::Gate;
using transfer::testing::write_pattern;

using testing::Answer;
using testing::grpc_receiver;
using testing::grpc_sender;

constexpr std::uint64_t held_at = 64 * 1024;
constexpr std::uint64_t file_size = 256 * 1024 + 5;

// Reads held below the gate, counted as they come.
struct CountedGate {
    Gate* gate;
    std::atomic<int>* reads;
    asio::awaitable<std::size_t> admit(std::uint64_t position, std::size_t wanted) {
        reads->fetch_add(1);
        co_return co_await BelowTheGate{gate}.admit(position, wanted);
    }
};

class PauseWinsOverGrpc : public testing::GrpcSenderTest {
protected:
    fs::path source(const std::string& name) const {
        const fs::path file = os->root() / "files" / name;
        fs::create_directories(file.parent_path());
        write_pattern(file, file_size, static_cast<std::uint32_t>(name.size()));
        return file;
    }
    fs::path downloads() const { return receiver.os->default_downloads(); }

    // ResumeOutgoingFileReq of the message-driven executor.
    Answer resume_by_executor(RecordId id) {
        auto [reply, answers] = async::make_queue<cli2::Cli2Task>(1);
        auto ran = async::block_on(
            runtime.handle(), cli2::resume_outgoing_file_req(storage, reply, 1, id, receiver.port(),
                                                             api::connect_timeout));
        EXPECT_TRUE(ran.ok()) << "the command did not end";
        auto answer = answers.try_pop();
        if (!answer || !answer->message) return TaError::other("no answer");
        if (answer->message->has_error()) return error_from_proto(answer->message->error());
        return std::nullopt;
    }
    // The peer asks for the file again, as its ResumeOutgoingFile does.
    Answer asked_by_peer(const fs::path& file) {
        auto ask = cli2::resume_send_through_executor(storage, receiver.port());
        auto sent =
            async::block_on(runtime.handle(), ask(grpc_receiver, Uri::from_path(file.string())));
        EXPECT_TRUE(sent.ok()) << "the request did not end";
        if (!sent.ok() || sent->ok()) return std::nullopt;
        return sent->error();
    }

    OutgoingEntry outgoing(const std::string& name) const {
        return storage->outgoing_by_peer_and_name(grpc_receiver, name).at(0);
    }
    std::optional<IncomingEntry> incoming_entry(const std::string& name) const {
        for (const auto& entry : receiver.storage->subscribe_incoming().get())
            if (entry.second.name == name) return entry;
        return std::nullopt;
    }
    std::optional<IncomingFile> incoming(const std::string& name) const {
        auto entry = incoming_entry(name);
        if (!entry) return std::nullopt;
        return std::move(entry->second);
    }
    RecordId incoming_id(const std::string& name) const {
        return incoming_entry(name).value().first;
    }
};

// A send paused in its middle over the gRPC peer service; while it still stops, the user acts
// again (the route's resume waits for the stop to end), then pauses once more before the stop
// ends. That last Pause cannot make the record Stopping again: only its action tells it.
TEST_F(PauseWinsOverGrpc, APauseAfterAResumeThatWaitsForAStopKeepsTheSendPaused) {
    struct Route {
        const char* name;  // also the file's
        std::function<Answer(RecordId, const fs::path&)> act;
    };
    const Route routes[] = {
        {"dropped-again.bin", [this](RecordId, const fs::path& f) { return drop(f); }},
        {"resumed.bin", [this](RecordId id, const fs::path&) { return resume(id); }},
        {"resumed-by-executor.bin",
         [this](RecordId id, const fs::path&) { return resume_by_executor(id); }},
        {"asked-by-peer.bin", [this](RecordId, const fs::path& f) { return asked_by_peer(f); }},
    };
    for (const Route& route : routes) {
        SCOPED_TRACE(route.name);
        const fs::path file = source(route.name);
        gate.allow(held_at);
        auto first = std::async(std::launch::async, [&] { return drop(file); });
        ASSERT_TRUE(testing::wait_until(
            [&] { return file_len(downloads() / partial_file_name(route.name)) == held_at; }));
        const RecordId id = outgoing(route.name).first;
        pause_outgoing_transfer(*storage, id);
        ASSERT_EQ(outgoing(route.name).second.status, TransferState::Stopping);

        auto again = std::async(std::launch::async, [&] { return route.act(id, file); });
        ASSERT_TRUE(testing::wait_until(
            [&] { return outgoing(route.name).second.sync_record.action == SyncAction::Resume; }));
        pause_outgoing_transfer(*storage, id);
        gate.open();

        EXPECT_EQ(first.get(), std::nullopt);
        EXPECT_EQ(again.get(), std::nullopt);
        const OutgoingFile now = outgoing(route.name).second;
        EXPECT_EQ(now.status, TransferState::Paused);
        EXPECT_EQ(now.sync_record.action, SyncAction::Pause);
        EXPECT_EQ(now.error, std::nullopt);
        EXPECT_FALSE(fs::exists(downloads() / route.name)) << "the file was sent";
    }
}

// The receiving side: a peer sends a file again whose partial file a cut left here, and the user
// pauses the record while the receive measures that partial file, before the receive claims the
// record. The record was paused already, so only its action tells the Pause.
TEST_F(PauseWinsOverGrpc, APauseWhileAReceiveOpensItsPartialFileKeepsItPaused) {
    const fs::path file = source("received.bin");
    const std::string bytes = test_support::read_file(file);
    test_support::left_by_an_earlier_receive(*receiver.storage, grpc_sender, downloads(),
                                             "received.bin", bytes.substr(0, held_at), file_size);
    Gate measure;
    measure.allow(0);
    std::atomic<int> reads{0};
    receiver.os->wrap_files_in_downloads([&](std::unique_ptr<OsFile> inner) {
        return test_support::hold_reads(std::move(inner), CountedGate{&measure, &reads});
    });

    auto sent = std::async(std::launch::async, [&] { return drop(file); });
    ASSERT_TRUE(testing::wait_until([&] { return reads.load() > 0; }));
    ASSERT_EQ(incoming("received.bin")->status, TransferState::Paused);
    pause_incoming_transfer(*receiver.storage, incoming_id("received.bin"));
    measure.open();

    (void)sent.get();
    EXPECT_FALSE(fs::exists(downloads() / "received.bin")) << "the file was received";
    ASSERT_TRUE(testing::wait_until(
        [&] { return incoming("received.bin")->status == TransferState::Paused; }));
    EXPECT_EQ(incoming("received.bin")->sync_record.action, SyncAction::Pause);
    EXPECT_EQ(file_len(downloads() / partial_file_name("received.bin")), held_at);
}

}  // namespace
}  // namespace tavirin::service::cli::pause_wins
