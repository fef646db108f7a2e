/*
 * Runs a gRPC callback service inside the test process and lets the test script it by method name.
 * The server object, the service and the call reactors share one State, which holds each method's
 * script and the record of what arrived. A unary call is recorded, then answered by its handler or
 * parked as a HeldCall; a stream is recorded, then served by a PushWriter that queues messages.
 * The State mutex and a reactor's own mutex are never held together, and handlers run outside
 * both. Waits watch the record through a condition variable.
 */
#include "frontend/support/fake_cli_server.hpp"

#include <absl/strings/escaping.h>
#include <grpcpp/grpcpp.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "cli.grpc.pb.h"
#include "text_limit.hpp"

namespace tavirin::test {

grpc::Status error_status(const voc::TaError& error) {
    return grpc::Status(grpc::StatusCode::UNKNOWN, absl::Base64Escape(error.SerializeAsString()));
}

voc::TaError user_friendly(const std::string& text) {
    voc::TaError e;
    e.set_user_friendly(text);
    return e;
}

namespace {

// New() makes an empty message of msg's real type, so the copy works through the base class. A
// copy is needed because gRPC's request ends with its call, while the record lives on.
MessagePtr copy_of(const google::protobuf::Message& msg) {
    std::shared_ptr<google::protobuf::Message> copy(msg.New());
    copy->CopyFrom(msg);
    return copy;
}

// One open server stream, as the script and the test reach it.
class Sink {
public:
    virtual ~Sink() = default;
    // Takes the base Message because PushWriter is a template on the reply type, and one list must
    // hold writers of different types.
    virtual void push(const google::protobuf::Message& msg) = 0;
    virtual void end(grpc::Status status) = 0;
};

// A held unary call, answered by `release` or ended by the client's cancel.
class Held {
public:
    virtual ~Held() = default;
    virtual void answer(const FakeCliServer::Handler& handler) = 0;
};

}  // namespace

struct FakeCliServer::State {
    // One method's script and its record. The script is read when a call arrives, or at release
    // for a held call, so a later change leaves open streams as they are.
    struct Method {
        // Unset means OK with the reply left empty.
        std::optional<Handler> handler;
        bool held = false;
        std::vector<std::shared_ptr<Held>> held_calls;
        std::vector<MessagePtr> first;
        StreamEnd end = StreamEnd::stay_open;
        // When set, it wins over `first` and `end`.
        std::optional<grpc::Status> refusal;
        std::vector<std::shared_ptr<Sink>> streams;
        std::size_t calls = 0;
        std::size_t cancelled = 0;
        std::vector<MessagePtr> requests;
    };

    // Guards `methods`. It is mutable because `read` is const and still has to lock.
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::map<std::string, Method> methods;

    // Runs f on the method's entry under the lock, creating the entry on first use, then wakes the
    // waiters. f must not call `with` or `read`, since the mutex is not recursive. The result is
    // returned by value, so a caller that asks for `streams` gets its own copy to use after the
    // lock is gone. The void case is split off because a void result cannot be stored.
    template <class F>
    auto with(const std::string& name, F&& f) {
        std::lock_guard lock(mutex);
        auto& m = methods[name];
        if constexpr (std::is_void_v<decltype(f(m))>) {
            f(m);
            changed.notify_all();
        } else {
            auto result = f(m);
            changed.notify_all();
            return result;
        }
    }

    // Looks a method up without creating it: an unknown name is read as an empty Method, so its
    // counts are 0.
    template <class F>
    auto read(const std::string& name, F&& f) const {
        std::lock_guard lock(mutex);
        auto it = methods.find(name);
        static const Method empty;
        return f(it == methods.end() ? empty : it->second);
    }

    std::unique_ptr<grpc::Server> server;
    // Stays 0 until the server has bound its port.
    int port = 0;
};

namespace {

using State = FakeCliServer::State;

// Writes one stream from a queue. gRPC holds only a raw pointer to the reactor, so the object owns
// itself through self_ until OnDone.
template <class Rep>
class PushWriter final : public grpc::ServerWriteReactor<Rep>, public Sink {
public:
    PushWriter(std::shared_ptr<State> state, std::string method)
        : state_(std::move(state)), method_(std::move(method)) {}

    // Registers the stream and sends what the script gives every new stream.
    static grpc::ServerWriteReactor<Rep>* open(const std::shared_ptr<State>& state,
                                               const std::string& method) {
        auto writer = std::make_shared<PushWriter>(state, method);
        writer->self_ = writer;
        std::vector<MessagePtr> first;
        std::optional<grpc::Status> end;
        // The script is copied and the stream listed in one locked step. A refused stream is never
        // listed, so it does not count as open.
        state->with(method, [&](State::Method& m) {
            first = m.first;
            if (m.refusal) {
                end = *m.refusal;
            } else {
                if (m.end == FakeCliServer::StreamEnd::finish) end = grpc::Status::OK;
                m.streams.push_back(writer);
            }
        });
        // A refusal skips the first messages. With StreamEnd::finish the end is OK, so they are
        // still sent before it.
        for (const auto& msg : first) {
            if (!end || end->ok()) writer->push(*msg);
        }
        // Writes and the finish may start before the reactor is returned; gRPC holds them until it
        // has the reactor.
        if (end) writer->end(*end);
        return writer.get();
    }

    void push(const google::protobuf::Message& msg) override {
        {
            std::lock_guard lock(mutex_);
            // Messages pushed after the end was asked for are dropped.
            if (ending_ || done_) return;
            Rep rep;
            // CopyFrom through the base class requires msg to be of type Rep.
            rep.CopyFrom(msg);
            queue_.push_back(std::move(rep));
        }
        pump();
    }

    void end(grpc::Status status) override {
        {
            std::lock_guard lock(mutex_);
            // The first end wins; a later status is ignored.
            if (ending_ || done_) return;
            ending_ = std::move(status);
        }
        pump();
    }

    void OnWriteDone(bool ok) override {
        {
            std::lock_guard lock(mutex_);
            writing_ = false;
            // A failed write means no later one can succeed, so the queue is dropped and the
            // stream finishes. A status already set by `end` is kept.
            if (!ok && !ending_) ending_ = grpc::Status::CANCELLED;
            if (!ok) queue_.clear();
        }
        pump();
    }

    void OnCancel() override {
        state_->with(method_, [](State::Method& m) { ++m.cancelled; });
        {
            std::lock_guard lock(mutex_);
            // A write may still be under way here. Then pump does nothing, and OnWriteDone makes
            // the finish.
            queue_.clear();
            if (!ending_) ending_ = grpc::Status::CANCELLED;
        }
        pump();
    }

    void OnDone() override {
        // The stream leaves the list only now, so open_streams still counts one that was told to
        // end but is not yet done.
        state_->with(method_, [this](State::Method& m) {
            std::erase_if(m.streams, [this](const auto& s) { return s.get() == this; });
        });
        // Moves the last self-reference into a local, so the object is destroyed on return and not
        // while its members are in use.
        auto keep = std::move(self_);
    }

private:
    // Starts the next write, or the finish once nothing is left; gRPC's calls are made
    // outside the lock.
    void pump() {
        std::optional<grpc::Status> finish;
        const Rep* next = nullptr;
        {
            std::lock_guard lock(mutex_);
            // gRPC allows one write at a time, and OnWriteDone calls pump again. Push A, push B,
            // end(OK): A is written, B waits in the queue, and the finish comes after B's
            // OnWriteDone.
            if (writing_ || done_) return;
            if (!queue_.empty()) {
                current_ = std::move(queue_.front());
                queue_.pop_front();
                writing_ = true;
                next = &current_;
            } else if (ending_) {
                // Set under the lock so that two threads cannot both call Finish.
                done_ = true;
                finish = *ending_;
            }
        }
        if (next) this->StartWrite(next);
        if (finish) this->Finish(*finish);
    }

    std::shared_ptr<State> state_;
    std::string method_;
    std::shared_ptr<PushWriter> self_;
    std::mutex mutex_;
    std::deque<Rep> queue_;
    // StartWrite keeps a pointer to this message, so it must not change until OnWriteDone;
    // writing_ guards it.
    Rep current_;
    bool writing_ = false;
    bool done_ = false;
    std::optional<grpc::Status> ending_;
};

// A parked unary call. `answer` and OnCancel may race, and done_ lets just the first of them call
// Finish.
class HeldCall final : public grpc::ServerUnaryReactor, public Held {
public:
    HeldCall(std::shared_ptr<State> state, std::string method, MessagePtr request,
             google::protobuf::Message* reply)
        : state_(std::move(state)),
          method_(std::move(method)),
          request_(std::move(request)),
          reply_(reply) {}

    // Keeps the call alive until OnDone, as gRPC has only a raw pointer. It is set by `unary`,
    // since the constructor cannot make a shared_ptr to itself.
    std::shared_ptr<HeldCall> self;

    void answer(const FakeCliServer::Handler& handler) override {
        {
            std::lock_guard lock(mutex_);
            if (done_) return;
            done_ = true;
        }
        // The handler fills reply_ before Finish sends it, and runs without the lock.
        Finish(handler(*request_, reply_));
    }

    void OnCancel() override {
        state_->with(method_, [](State::Method& m) { ++m.cancelled; });
        {
            std::lock_guard lock(mutex_);
            if (done_) return;
            done_ = true;
        }
        Finish(grpc::Status::CANCELLED);
    }

    void OnDone() override {
        state_->with(method_, [this](State::Method& m) {
            std::erase_if(m.held_calls, [this](const auto& s) { return s.get() == this; });
        });
        auto keep = std::move(self);
    }

private:
    std::shared_ptr<State> state_;
    std::string method_;
    MessagePtr request_;
    google::protobuf::Message* reply_;
    std::mutex mutex_;
    bool done_ = false;
};

grpc::Status answer_ok(const google::protobuf::Message&, google::protobuf::Message*) {
    return grpc::Status::OK;
}

// Records the call and picks its answer under one lock. A call that is not held runs its handler
// here on gRPC's thread, outside the lock, so the handler may itself call the fake server.
grpc::ServerUnaryReactor* unary(const std::shared_ptr<State>& state, const std::string& method,
                                grpc::CallbackServerContext* context,
                                const google::protobuf::Message& request,
                                google::protobuf::Message* reply) {
    auto recorded = copy_of(request);
    FakeCliServer::Handler handler = answer_ok;
    std::shared_ptr<HeldCall> call;
    // A held call is listed in the same step that counts it: a test that saw the count and
    // releases at once must find the call to answer.
    state->with(method, [&](State::Method& m) {
        ++m.calls;
        m.requests.push_back(recorded);
        if (m.handler) handler = *m.handler;
        if (m.held) {
            // The held call keeps the recorded copy of the request, and the handler reads that at
            // release.
            call = std::make_shared<HeldCall>(state, method, recorded, reply);
            call->self = call;
            m.held_calls.push_back(call);
        }
    });
    if (call) return call.get();
    auto* reactor = context->DefaultReactor();
    reactor->Finish(handler(request, reply));
    return reactor;
}

// The call is counted before its writer is listed, in two steps. A test that wants to push must
// therefore wait for the open stream, not for the call count.
template <class Rep>
grpc::ServerWriteReactor<Rep>* stream(const std::shared_ptr<State>& state,
                                      const std::string& method,
                                      const google::protobuf::Message& request) {
    state->with(method, [&](State::Method& m) {
        ++m.calls;
        m.requests.push_back(copy_of(request));
    });
    return PushWriter<Rep>::open(state, method);
}

// #Name turns the method name into the key for State, so a script must use the exact spelling;
// another name gets an entry that no call reads.
#define TAVIRIN_FAKE_UNARY(Name, Req, Rep)                                                   \
    grpc::ServerUnaryReactor* Name(grpc::CallbackServerContext* context, const Req* request, \
                                   Rep* reply) override {                                    \
        return unary(state_, #Name, context, *request, reply);                               \
    }
#define TAVIRIN_FAKE_STREAM(Name, Req, Rep)                                               \
    grpc::ServerWriteReactor<Rep>* Name(grpc::CallbackServerContext*, const Req* request) \
        override {                                                                        \
        return stream<Rep>(state_, #Name, *request);                                      \
    }

class Service final : public cli::Cli::CallbackService {
public:
    explicit Service(std::shared_ptr<State> state) : state_(std::move(state)) {}

    // An RPC with no line here falls back to the generated base, which answers UNIMPLEMENTED.
    TAVIRIN_FAKE_UNARY(SetName, cli::SetNameReq, cli::SetNameRep)
    TAVIRIN_FAKE_STREAM(NameStateFlow, cli::NameReq, cli::NameRep)
    TAVIRIN_FAKE_UNARY(SetNetworkInterface, cli::SetNetworkInterfaceReq,
                       cli::SetNetworkInterfaceRep)
    TAVIRIN_FAKE_STREAM(NetworkInterfaceStateFlow, cli::NetworkInterfaceReq,
                        cli::NetworkInterfaceRep)
    TAVIRIN_FAKE_STREAM(NetworkInterfacesStateFlow, cli::NetworkInterfacesReq,
                        cli::NetworkInterfacesRep)
    TAVIRIN_FAKE_STREAM(PeersStateFlow, cli::PeersReq, cli::PeersRep)
    TAVIRIN_FAKE_STREAM(ChatStateFlow, cli::ChatReq, cli::ChatRep)
    TAVIRIN_FAKE_UNARY(PauseIncomingFile, cli::PauseFileReq, cli::PauseFileRep)
    TAVIRIN_FAKE_UNARY(ResumeIncomingFile, cli::ResumeFileReq, cli::ResumeFileRep)
    TAVIRIN_FAKE_UNARY(RemoveIncomingFile, cli::RemoveFileReq, cli::RemoveFileRep)
    TAVIRIN_FAKE_UNARY(PauseOutgoingFile, cli::PauseFileReq, cli::PauseFileRep)
    TAVIRIN_FAKE_UNARY(ResumeOutgoingFile, cli::ResumeFileReq, cli::ResumeFileRep)
    TAVIRIN_FAKE_UNARY(RemoveOutgoingFile, cli::RemoveFileReq, cli::RemoveFileRep)
    TAVIRIN_FAKE_UNARY(SendFile, cli::SendFileReq, cli::SendFileRep)
    TAVIRIN_FAKE_UNARY(SendText, cli::SendTextReq, cli::SendTextRep)
    TAVIRIN_FAKE_STREAM(PingSweep, cli::PingSweepReq, cli::PingSweepRep)
    TAVIRIN_FAKE_UNARY(Faq, cli::FaqReq, cli::FaqRep)
    TAVIRIN_FAKE_UNARY(SetPreventScreenLock, voc::Bool, voc::None)
    TAVIRIN_FAKE_STREAM(PreventScreenLockStateFlow, voc::None, voc::Bool)
    TAVIRIN_FAKE_UNARY(DownloadsDir, voc::None, cli::DownloadsDirRep)
    TAVIRIN_FAKE_UNARY(SetDownloadsDir, cli::SetDownloadsDirReq, voc::None)
    TAVIRIN_FAKE_STREAM(DownloadsDirStateFlow, voc::None, cli::DownloadsDirRep)
    TAVIRIN_FAKE_UNARY(SetNameIsAsked, voc::Bool, voc::Bool)
    TAVIRIN_FAKE_UNARY(SetConfirmIncomingFileRemoval, voc::Bool, voc::None)
    TAVIRIN_FAKE_UNARY(ConfirmIncomingFileRemoval, voc::None, voc::Bool)

private:
    std::shared_ptr<State> state_;
};

#undef TAVIRIN_FAKE_UNARY
#undef TAVIRIN_FAKE_STREAM

}  // namespace

FakeCliServer::FakeCliServer() : state_(std::make_shared<State>()) {
    service_ = std::make_unique<Service>(state_);
    grpc::ServerBuilder builder;
    // With port sharing on, another server could bind the same port and take some of the
    // connections.
    builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    // Port 0 lets the system choose. The chosen number is written to `port` during BuildAndStart,
    // so it is read only after that.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &state_->port);
    // The builder takes a raw pointer, so service_ must outlive the server.
    builder.RegisterService(service_.get());
    // As the real control service: a SendText carries a text as long as a peer takes.
    builder.SetMaxReceiveMessageSize(static_cast<int>(max_text_bytes + max_text_request_overhead));
    state_->server = builder.BuildAndStart();
    if (!state_->server || state_->port == 0) throw std::runtime_error("fake cli server failed");
}

FakeCliServer::~FakeCliServer() {
    // Ends held calls and open streams as cancelled.
    state_->server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(3));
    state_->server->Wait();
    // service_ is declared after state_ and is destroyed before it. Without this reset the server
    // would outlive its service.
    state_->server.reset();
}

std::uint16_t FakeCliServer::port() const {
    return static_cast<std::uint16_t>(state_->port);
}

// Replaces the handler for later calls and also for calls already held, since `release` reads it
// afresh.
void FakeCliServer::on_unary(const std::string& method, Handler handler) {
    state_->with(method, [&](State::Method& m) { m.handler = std::move(handler); });
}

void FakeCliServer::answer(const std::string& method, const google::protobuf::Message& reply) {
    on_unary(method, [copy = copy_of(reply)](const google::protobuf::Message&,
                                             google::protobuf::Message* out) {
        out->CopyFrom(*copy);
        return grpc::Status::OK;
    });
}

void FakeCliServer::fail(const std::string& method, const voc::TaError& error) {
    fail_with(method, error_status(error));
}

void FakeCliServer::fail_with(const std::string& method, grpc::Status status) {
    on_unary(method, [status](const google::protobuf::Message&, google::protobuf::Message*) {
        return status;
    });
}

void FakeCliServer::hold(const std::string& method) {
    state_->with(method, [](State::Method& m) { m.held = true; });
}

// Clearing `held` and copying the list happen under one lock. A call that comes in meanwhile is
// either in the copy or sees held == false and is answered directly, so none stays parked.
void FakeCliServer::release(const std::string& method) {
    std::vector<std::shared_ptr<Held>> calls;
    Handler handler = answer_ok;
    state_->with(method, [&](State::Method& m) {
        m.held = false;
        // Copied, not emptied: each call removes itself in OnDone. A second release may find one
        // again, and done_ makes that harmless.
        calls = m.held_calls;
        if (m.handler) handler = *m.handler;
    });
    for (const auto& call : calls) call->answer(handler);
}

void FakeCliServer::open_with(const std::string& method, std::vector<MessagePtr> first,
                              StreamEnd end) {
    state_->with(method, [&](State::Method& m) {
        m.first = std::move(first);
        m.end = end;
        // Undoes an earlier `refuse`, which would otherwise still win.
        m.refusal.reset();
    });
}

void FakeCliServer::refuse(const std::string& method, const voc::TaError& error) {
    state_->with(method, [&](State::Method& m) { m.refusal = error_status(error); });
}

void FakeCliServer::push(const std::string& method, const google::protobuf::Message& msg) {
    // The copied list keeps the writers alive even if a stream ends meanwhile. Pushing only queues
    // the message and does not wait for the client to read it.
    auto streams = state_->with(method, [](State::Method& m) { return m.streams; });
    for (const auto& s : streams) s->push(msg);
}

void FakeCliServer::end_streams(const std::string& method, grpc::Status status) {
    auto streams = state_->with(method, [](State::Method& m) { return m.streams; });
    for (const auto& s : streams) s->end(status);
}

std::size_t FakeCliServer::open_streams(const std::string& method) const {
    return state_->read(method, [](const State::Method& m) { return m.streams.size(); });
}

std::size_t FakeCliServer::calls(const std::string& method) const {
    return state_->read(method, [](const State::Method& m) { return m.calls; });
}

std::size_t FakeCliServer::cancelled(const std::string& method) const {
    return state_->read(method, [](const State::Method& m) { return m.cancelled; });
}

// Copies the pointers; the messages are shared and const.
std::vector<MessagePtr> FakeCliServer::requests(const std::string& method) const {
    return state_->read(method, [](const State::Method& m) { return m.requests; });
}

bool FakeCliServer::wait_until(const std::function<bool()>& pred,
                               std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // pred runs without the lock because `calls` and the like take it themselves. It is tested
    // before the deadline, so even a zero timeout checks once. The last wait may overrun the
    // timeout by about 10 ms.
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // A change wakes the wait early; the short bound covers one that slipped in between.
        std::unique_lock lock(state_->mutex);
        state_->changed.wait_for(lock, std::chrono::milliseconds(10));
    }
    return true;
}

// The count never goes down, so to wait for a second call pass 2, not 1.
bool FakeCliServer::wait_for_calls(const std::string& method, std::size_t n,
                                   std::chrono::milliseconds timeout) const {
    return wait_until([&] { return calls(method) >= n; }, timeout);
}

// Unlike the call count, this one falls as streams finish. It shows "at least n open now"; to wait
// for streams to close, use wait_until.
bool FakeCliServer::wait_for_open_streams(const std::string& method, std::size_t n,
                                          std::chrono::milliseconds timeout) const {
    return wait_until([&] { return open_streams(method) >= n; }, timeout);
}

bool FakeCliServer::wait_for_cancelled(const std::string& method, std::size_t n,
                                       std::chrono::milliseconds timeout) const {
    return wait_until([&] { return cancelled(method) >= n; }, timeout);
}

}  // namespace tavirin::test
