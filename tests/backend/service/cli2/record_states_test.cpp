// The rule over pause, resume and remove of a transfer with a peer of the gRPC peer service,
// through the control service's methods and through the executor: once every call has
// answered, each record is gone or Paused (its sync record may say Complete, its error may say
// why it failed), never in a state that nothing will leave. One table: sequences of calls,
// where every resume that reaches the peer waits there while the calls after it are made, by
// the way the peer ends those waits.

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <thread>

#include "api.grpc.pb.h"
#include "async/task.hpp"
#include "cli2_fixture.hpp"
#include "service/cli/cli_service.hpp"
#include "service/cli/transfer_methods.hpp"
#include "support/holding_line.hpp"

namespace tavirin::service::cli2 {
namespace {

using namespace std::chrono_literals;
using testing::Cli2Test;
using testing::Message;
using testing::wait_until;
using S = TransferState;
using test_support::HoldingLine;

// A peer that answers: ResumeOutgoingFile, and SendFile once it has the file's meta, wait in
// the line; then it grants (sends the file / takes the whole file) or refuses.
class AnsweringPeer final : public ::api::Api::Service {
public:
    AnsweringPeer() {
        grpc::ServerBuilder builder;
        builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
        builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
        builder.RegisterService(this);
        server_ = builder.BuildAndStart();
    }
    ~AnsweringPeer() override {
        line.open();
        server_->Shutdown(std::chrono::system_clock::now());
    }
    std::uint16_t port() const { return static_cast<std::uint16_t>(port_); }

    grpc::Status ResumeOutgoingFile(grpc::ServerContext*, const ::api::ResumeFileReq*,
                                    ::api::ResumeFileRep*) override {
        line.hold();
        if (refuse) return grpc::Status(grpc::StatusCode::NOT_FOUND, "no such file here");
        return grpc::Status::OK;
    }
    grpc::Status SendFile(
        grpc::ServerContext*,
        grpc::ServerReaderWriter<::api::SendFileRep, ::api::SendFileReq>* stream) override {
        // The sender's call is open once the metadata is in, as with a real receiver.
        stream->SendInitialMetadata();
        ::api::SendFileReq request;
        if (!stream->Read(&request) || !request.has_meta()) return grpc::Status::OK;
        line.hold();
        ::api::SendFileRep answer;
        if (refuse) {
            answer.set_error("no room");
            stream->Write(answer);
            return grpc::Status::OK;
        }
        answer.mutable_pos()->set_pos(0);
        stream->Write(answer);
        while (stream->Read(&request)) {
        }
        ::api::SendFileRep committed;
        committed.mutable_committed();
        stream->Write(committed);
        return grpc::Status::OK;
    }

    HoldingLine line;
    std::atomic<bool> refuse{false};

private:
    int port_ = 0;
    std::unique_ptr<grpc::Server> server_;
};

// A peer that takes TCP connections and never speaks; it can drop them, oldest first.
class MutePeer {
public:
    MutePeer(const char* ip, std::uint16_t port)
        : acceptor_(io_, {asio::ip::make_address(ip), port}) {
        accept_next();
        thread_ = std::thread([this] { io_.run(); });
    }
    ~MutePeer() {
        asio::post(io_, [this] {
            acceptor_.close();
            held_.clear();
        });
        thread_.join();
    }
    int accepted() {
        std::lock_guard lock(mutex_);
        return accepted_;
    }
    void drop_oldest() {
        asio::post(io_, [this] {
            if (!held_.empty()) held_.pop_front();
        });
    }
    void drop_all() {
        asio::post(io_, [this] { held_.clear(); });
    }

private:
    void accept_next() {
        acceptor_.async_accept([this](std::error_code error, asio::ip::tcp::socket socket) {
            if (error) return;
            held_.push_back(std::move(socket));
            {
                std::lock_guard lock(mutex_);
                ++accepted_;
            }
            accept_next();
        });
    }

    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    std::deque<asio::ip::tcp::socket> held_;  // on the io thread only
    std::mutex mutex_;
    int accepted_ = 0;
    std::thread thread_;
};

enum class Route { Control, Executor };
enum class Way { Outgoing, Incoming };
enum class PeerDoes { Grants, Refuses, StaysSilent, Vanishes };
enum class Step { Resume, Pause, Remove };

const char* route_name(Route r) {
    return r == Route::Control ? "control service" : "executor";
}
const char* peer_name(PeerDoes p) {
    switch (p) {
        case PeerDoes::Grants:
            return "grants";
        case PeerDoes::Refuses:
            return "refuses";
        case PeerDoes::StaysSilent:
            return "stays silent";
        case PeerDoes::Vanishes:
            return "vanishes";
    }
    return "";
}

const DeviceId answering_id = 60;
const DeviceId mute_id = 61;
// A silent peer's connection is given up after this; short, but long enough for the calls that
// follow the resume to come while it waits. Other peers are given all the time they take.
constexpr auto silent_limit = 400ms;
constexpr auto patient_limit = 10000ms;

class RecordStates : public Cli2Test {
protected:
    RecordStates() {
        EXPECT_TRUE(storage->add_peer_if_unknown(
            Peer{answering_id, "answering", asio::ip::make_address("127.0.0.1")}));
        EXPECT_TRUE(storage->add_peer_if_unknown(
            Peer{mute_id, "mute", asio::ip::make_address("127.0.0.2")}));
        context.peer_port = answering.port();
    }
    ~RecordStates() override { answering.line.open(); }

    RecordId add_record(Way way, DeviceId peer, const std::string& name) {
        if (way == Way::Outgoing) {
            std::ofstream(os().root() / name) << "some bytes";
            OutgoingFile record;
            record.peer = peer;
            record.name = name;
            record.ts = UtcTime::now();
            record.uri = Uri::from_path((os().root() / name).string());
            return storage->add_outgoing(std::move(record));
        }
        IncomingFile record;
        record.peer = peer;
        record.name = name;
        record.ts = UtcTime::now();
        return storage->get_or_insert_incoming(std::move(record)).first;
    }
    std::optional<S> state_of(Way way, RecordId id) {
        if (way == Way::Outgoing) {
            auto found = storage->outgoing_by_id(id);
            if (found.empty()) return std::nullopt;
            return found[0].second.status;
        }
        auto found = storage->incoming_by_id(id);
        if (found.empty()) return std::nullopt;
        return found[0].second.status;
    }

    // The executor's command for `step` on a record of `way`.
    static Message command_for(Step step, Way way, RecordId id) {
        using Set = void (Message::*)(std::uint64_t);
        // A row for each Step, a column for each Way, in their orders.
        static constexpr Set setters[3][2] = {
            {&Message::set_resume_outgoing_file_req, &Message::set_resume_incoming_file_req},
            {&Message::set_pause_outgoing_file_req, &Message::set_pause_incoming_file_req},
            {&Message::set_remove_outgoing_file_req, &Message::set_remove_incoming_file_req},
        };
        return testing::command(setters[static_cast<int>(step)][static_cast<int>(way)], id);
    }

    // A resume that runs on its own: it may wait at the peer.
    async::Task<void> start_resume(Route route, Way way, RecordId id) {
        if (route == Route::Executor) {
            return async::spawn(
                rt(), handle_task(Cli2Task{command_for(Step::Resume, way, id), 1}, context));
        }
        ::cli::ResumeFileReq request;
        request.set_id(id);
        if (way == Way::Outgoing) {
            return async::spawn(
                rt(),
                [](const cli::CliService& s, ::cli::ResumeFileReq r) -> asio::awaitable<void> {
                    (void)co_await cli::resume_outgoing_file(s, std::move(r));
                }(service, request));
        }
        return async::spawn(
            rt(), [](const cli::CliService& s, ::cli::ResumeFileReq r) -> asio::awaitable<void> {
                (void)co_await cli::resume_incoming_file(s, std::move(r));
            }(service, request));
    }
    void set_connect_limit(std::chrono::milliseconds limit) {
        context.peer_connect_limit = limit;
        service.peer_connect_limit = limit;
    }
    // A pause or a removal, answered before it returns.
    void pause_or_remove(Step step, Route route, Way way, RecordId id) {
        if (route == Route::Executor) {
            execute(command_for(step, way, id));
            return;
        }
        const bool out = way == Way::Outgoing;
        if (step == Step::Pause) {
            ::cli::PauseFileReq request;
            request.set_id(id);
            (void)run(out ? cli::pause_outgoing_file(service, request)
                          : cli::pause_incoming_file(service, request));
            return;
        }
        ::cli::RemoveFileReq request;
        request.set_id(id);
        (void)run(out ? cli::remove_outgoing_file(service, request)
                      : cli::remove_incoming_file(service, request));
    }

    // How many waits the peer holds or has held: calls for the answering one, connections for
    // the mute one.
    int waits_begun(PeerDoes peer) {
        const bool answers = peer == PeerDoes::Grants || peer == PeerDoes::Refuses;
        return answers ? answering.line.entered() : mute.accepted();
    }
    // Ends the oldest wait that is still open, as the peer does.
    void end_oldest_wait(PeerDoes peer) {
        if (peer == PeerDoes::Grants || peer == PeerDoes::Refuses) answering.line.release_oldest();
        if (peer == PeerDoes::Vanishes) mute.drop_oldest();
        // A silent peer's waits end by themselves, oldest first.
    }

    AnsweringPeer answering;
    MutePeer mute{"127.0.0.2", answering.port()};
    cli::CliService service{storage, 4096, answering.port()};
};

TEST_F(RecordStates, EveryRecordEndsInAStateSomethingWillLeave) {
    const std::vector<std::pair<const char*, std::vector<Step>>> sequences = {
        {"resume", {Step::Resume}},
        {"resume, pause", {Step::Resume, Step::Pause}},
        {"resume, resume", {Step::Resume, Step::Resume}},
        {"resume, pause, resume", {Step::Resume, Step::Pause, Step::Resume}},
        {"resume, remove", {Step::Resume, Step::Remove}},
        {"resume, pause, remove", {Step::Resume, Step::Pause, Step::Remove}},
    };
    int n = 0;
    for (Route route : {Route::Control, Route::Executor}) {
        for (Way way : {Way::Outgoing, Way::Incoming}) {
            for (PeerDoes peer :
                 {PeerDoes::Grants, PeerDoes::Refuses, PeerDoes::StaysSilent, PeerDoes::Vanishes}) {
                for (const auto& [sequence, steps] : sequences) {
                    SCOPED_TRACE(::testing::Message()
                                 << route_name(route) << ", "
                                 << (way == Way::Outgoing ? "outgoing" : "incoming")
                                 << ", the peer " << peer_name(peer) << ": " << sequence);
                    answering.refuse = peer == PeerDoes::Refuses;
                    set_connect_limit(peer == PeerDoes::StaysSilent ? silent_limit : patient_limit);
                    const DeviceId peer_id = peer == PeerDoes::Grants || peer == PeerDoes::Refuses
                                                 ? answering_id
                                                 : mute_id;
                    const RecordId id = add_record(way, peer_id, "f" + std::to_string(n++));
                    std::vector<async::Task<void>> waiting;  // resumes at the peer, in order
                    for (Step step : steps) {
                        if (step != Step::Resume) {
                            pause_or_remove(step, route, way, id);
                            continue;
                        }
                        const int before = waits_begun(peer);
                        auto call = start_resume(route, way, id);
                        // It reaches the peer and waits there, or is answered at once.
                        ASSERT_TRUE(wait_until(
                            [&] { return call.is_finished() || waits_begun(peer) > before; }));
                        if (waits_begun(peer) > before) waiting.push_back(std::move(call));
                    }
                    // The peer ends the waits one by one, each after the one before has answered.
                    for (auto& call : waiting) {
                        end_oldest_wait(peer);
                        ASSERT_TRUE(wait_until([&] { return call.is_finished(); }));
                    }
                    const auto after = state_of(way, id);
                    EXPECT_TRUE(!after || *after == S::Paused)
                        << "left in state " << static_cast<int>(*after);
                    (void)answers();
                    mute.drop_all();
                    if (way == Way::Outgoing) storage->remove_outgoing(id);
                    if (way == Way::Incoming) storage->remove_incoming(id);
                }
            }
        }
    }
}

}  // namespace
}  // namespace tavirin::service::cli2
