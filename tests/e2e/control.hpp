#pragma once
// A client of one back end's control service, made from inside the back end's network
// namespace: the TCP connection to 127.0.0.1:37788 is opened on a thread that entered the
// namespace and handed to gRPC as a connected socket, so that gRPC's own threads (which live in
// the test's namespace) never have to open a socket themselves. The connection cannot be made
// again: after the back end restarts, make a new Control.

#include <grpcpp/grpcpp.h>

#include <absl/numeric/int128.h>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli.grpc.pb.h"
#include "netns/netns.hpp"

namespace tavirin::e2e {

using DeviceId = absl::uint128;
using namespace std::chrono_literals;

voc::U128 to_proto(DeviceId id);
DeviceId from_proto(const voc::U128& id);

// What a failed call carried: the text of its voc.TaError, or the plain status message when it
// holds none. Empty for a successful call.
std::string error_text(const grpc::Status& status);

// The file message of that name and direction in a chat, if listed.
std::optional<voc::Message> find_file(const cli::ChatRep& chat, const std::string& name,
                                      voc::MessageDirection direction);
std::optional<voc::Message> find_text(const cli::ChatRep& chat, const std::string& text,
                                      voc::MessageDirection direction);

// The replies of one server stream, kept in arrival order. A reader thread of its own reads
// them; destroying the watch cancels the call and joins the thread.
template <class Rep>
class Watch {
public:
    using Start = std::function<std::unique_ptr<grpc::ClientReader<Rep>>(grpc::ClientContext*)>;

    explicit Watch(const Start& start) {
        reader_ = start(&context_);
        thread_ = std::thread([this] {
            Rep rep;
            while (reader_->Read(&rep)) {
                std::lock_guard lock(mutex_);
                replies_.push_back(rep);
                changed_.notify_all();
            }
            auto status = reader_->Finish();
            std::lock_guard lock(mutex_);
            ended_ = true;
            status_ = status;
            changed_.notify_all();
        });
    }
    ~Watch() {
        context_.TryCancel();
        thread_.join();
    }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    // The number of replies so far: a later wait can start there.
    std::size_t mark() const {
        std::lock_guard lock(mutex_);
        return replies_.size();
    }

    // The index of the latest reply (0 before the first): a wait from there looks at the
    // current value and what follows it.
    std::size_t from_latest() const {
        std::lock_guard lock(mutex_);
        return replies_.empty() ? 0 : replies_.size() - 1;
    }

    // The first reply from index `from` on that satisfies `done`; nothing when none came within
    // `limit` or the stream ended first.
    std::optional<Rep> wait(const std::function<bool(const Rep&)>& done,
                            std::chrono::milliseconds limit = 20s, std::size_t from = 0) {
        const auto end = std::chrono::steady_clock::now() + limit;
        std::unique_lock lock(mutex_);
        for (std::size_t next = from;;) {
            for (; next < replies_.size(); ++next) {
                if (done(replies_[next])) return replies_[next];
            }
            if (ended_) return std::nullopt;
            if (changed_.wait_until(lock, end) == std::cv_status::timeout &&
                next == replies_.size()) {
                return std::nullopt;
            }
        }
    }

    std::optional<Rep> latest() const {
        std::lock_guard lock(mutex_);
        if (replies_.empty()) return std::nullopt;
        return replies_.back();
    }

private:
    grpc::ClientContext context_;
    std::unique_ptr<grpc::ClientReader<Rep>> reader_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Rep> replies_;
    bool ended_ = false;
    grpc::Status status_;
    std::thread thread_;
};

class Control {
public:
    // Connects to the control service inside `device`, trying again until `limit` has passed
    // (the back end may still be starting); nothing when it never answered.
    static std::unique_ptr<Control> connect(const netns::Device& device,
                                            std::chrono::milliseconds limit = 30s);

    cli::Cli::Stub& stub() { return *stub_; }

    grpc::Status set_name(const std::string& name);
    grpc::Status send_text(DeviceId to, const std::string& text);
    grpc::Status send_file(DeviceId to, const std::string& path,
                           std::chrono::milliseconds limit = 120s);
    grpc::Status pause_outgoing(std::uint64_t id);
    grpc::Status resume_outgoing(std::uint64_t id, std::chrono::milliseconds limit = 120s);
    grpc::Status pause_incoming(std::uint64_t id);
    grpc::Status resume_incoming(std::uint64_t id, std::chrono::milliseconds limit = 120s);
    grpc::Status remove_outgoing(std::uint64_t id);
    // Whether the service answers a plain call.
    bool answers();

    std::unique_ptr<Watch<cli::PeersRep>> peers();
    std::unique_ptr<Watch<cli::ChatRep>> chat(DeviceId with);
    // Waits until the peer list holds a peer at `address` and answers its id; nothing when it
    // did not within `limit`.
    std::optional<DeviceId> wait_for_peer(const std::string& address,
                                          std::chrono::milliseconds limit = 20s);

private:
    explicit Control(std::shared_ptr<grpc::Channel> channel);
    std::shared_ptr<grpc::Channel> channel_;
    std::unique_ptr<cli::Cli::Stub> stub_;
};

}  // namespace tavirin::e2e
