#pragma once
// Two back ends (backend_host) on devices 0 (A) and 1 (B) of a network of namespaces, each
// listing the other, and a file sent from A to B until B shows it Complete; the files the
// benches send, the plain TCP connection between the same namespaces they compare the back
// ends with, and the back ends' logs kept for reading.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/control.hpp"
#include "netns/netns.hpp"

namespace tavirin::bench {

// A file row's error as one word for a bench's row: "-" when it has none.
inline std::string error_word(const voc::FileMessage& file) {
    if (!file.has_error()) return "-";
    const voc::TaError& e = file.error();
    std::string word = e.has_user_friendly() ? e.user_friendly() : e.has_other() ? e.other() : "?";
    for (char& c : word)
        if (c == ' ') c = '_';
    return word;
}

struct BackendPair {
    std::vector<netns::Process> hosts;  // A, B
    std::vector<std::unique_ptr<e2e::Control>> controls;
    e2e::DeviceId a_id;  // A as B lists it
    e2e::DeviceId b_id;  // B as A lists it
};

// Starts both (`backend`, another build's backend_host or a desktop program when given; A with
// `a_env` added to its environment, B with `b_env`) and waits until each lists the other; the
// reason in `why` when that failed.
inline std::optional<BackendPair> start_backend_pair(netns::Network& network, std::string& why,
                                                     const std::string& backend = BACKEND_HOST_PATH,
                                                     const std::vector<std::string>& a_env = {},
                                                     const std::vector<std::string>& b_env = {}) {
    using namespace std::chrono_literals;
    BackendPair pair;
    for (int i : {0, 1}) {
        pair.hosts.push_back(network.device(i).spawn({backend}, i == 0 ? a_env : b_env));
        auto control = e2e::Control::connect(network.device(i));
        if (!control) {
            why = "back end " + std::to_string(i) + " never answered";
            return std::nullopt;
        }
        pair.controls.push_back(std::move(control));
    }
    const auto b_id = pair.controls[0]->wait_for_peer(network.device(1).address().to_string(), 30s);
    const auto a_id = pair.controls[1]->wait_for_peer(network.device(0).address().to_string(), 30s);
    if (!a_id || !b_id) {
        why = "the devices never found each other";
        return std::nullopt;
    }
    pair.a_id = *a_id;
    pair.b_id = *b_id;
    return pair;
}

// Sends `file` from A to B and waits until B's chat with A shows it Complete; why it did not
// (the call's failure, or no completion within `limit`), nothing when it did.
inline std::optional<std::string> send_until_complete(BackendPair& pair,
                                                      const std::filesystem::path& file,
                                                      std::chrono::milliseconds limit) {
    auto chat = pair.controls[1]->chat(pair.a_id);
    const auto name = file.filename().string();
    const auto sent = pair.controls[0]->send_file(pair.b_id, file.string());
    if (!sent.ok()) return "SendFile failed: " + e2e::error_text(sent);
    const auto done = chat->wait(
        [&](const cli::ChatRep& rep) {
            for (const auto& m : rep.inner().messages())
                if (m.has_file() && m.file().file_name() == name &&
                    m.file().transfer_status() == voc::complete)
                    return true;
            return false;
        },
        limit);
    if (!done) return std::string("the transfer never completed");
    return std::nullopt;
}

// Writes `size` bytes of xorshift noise (which no link compresses) to `path`; another `seed`
// gives other bytes.
inline void write_noise_file(const std::filesystem::path& path, std::uint64_t size,
                             std::uint64_t seed = 0) {
    std::ofstream out(path, std::ios::binary);
    std::vector<char> block(std::min<std::uint64_t>(size, 1 << 20));
    std::uint64_t state = 0x2545F4914F6CDD1Dull ^ (seed * 0x9E3779B97F4A7C15ull);
    for (std::uint64_t left = size; left > 0;) {
        for (std::size_t i = 0; i + 8 <= block.size(); i += 8) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            std::memcpy(block.data() + i, &state, 8);
        }
        const auto n = std::min<std::uint64_t>(left, block.size());
        out.write(block.data(), static_cast<std::streamsize>(n));
        left -= n;
    }
}

// Device 1's address and `port`, where the plain copy goes.
inline sockaddr_in plain_address(netns::Network& network, std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(network.device(1).address().to_uint());
    return address;
}

// A socket of device 1 that listens on `port` for the plain copy; -1 when it cannot.
inline int plain_listener(netns::Network& network, std::uint16_t port) {
    int listener = -1;
    network.device(1).run([&] {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        const sockaddr_in address = plain_address(network, port);
        if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener, 1) != 0) {
            ::close(listener);
            listener = -1;
        }
    });
    return listener;
}

// A socket of device 0 connected to device 1's `port` for the plain copy; -1 when it cannot.
inline int plain_connection(netns::Network& network, std::uint16_t port) {
    int s = -1;
    network.device(0).run([&] {
        s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in address = plain_address(network, port);
        if (::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ::close(s);
            s = -1;
        }
    });
    return s;
}

// Sends the `n` bytes at `data` on `s`; false when the connection broke off first.
inline bool send_all(int s, const char* data, std::size_t n) {
    for (std::size_t off = 0; off < n;) {
        const auto put = ::send(s, data + off, n - off, MSG_NOSIGNAL);
        if (put <= 0) return false;
        off += static_cast<std::size_t>(put);
    }
    return true;
}

// The names of the files a chat has shown Complete in the given direction, ever, and when each
// was first: a finished record leaves the chat some seconds later, so the latest view alone
// undercounts.
class CompleteNames {
public:
    using Clock = std::chrono::steady_clock;

    CompleteNames(e2e::Control& control, e2e::DeviceId with, voc::MessageDirection direction)
        : direction_(direction) {
        cli::ChatReq request;
        *request.mutable_deviceid() = e2e::to_proto(with);
        reader_ = control.stub().ChatStateFlow(&context_, request);
        thread_ = std::thread([this] {
            cli::ChatRep rep;
            while (reader_->Read(&rep)) {
                std::lock_guard lock(mutex_);
                for (const auto& m : rep.inner().messages()) {
                    if (m.has_file() && m.direction() == direction_ &&
                        m.file().transfer_status() == voc::complete)
                        names_.emplace(m.file().file_name(), Clock::now());
                }
                changed_.notify_all();
            }
            (void)reader_->Finish();
        });
    }
    ~CompleteNames() {
        context_.TryCancel();
        thread_.join();
    }
    CompleteNames(const CompleteNames&) = delete;
    CompleteNames& operator=(const CompleteNames&) = delete;

    // Whether every name of `wanted` was seen Complete within `limit`.
    bool wait_all(const std::vector<std::string>& wanted, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] {
            for (const auto& name : wanted)
                if (!names_.count(name)) return false;
            return true;
        });
    }
    std::size_t count(const std::vector<std::string>& wanted) {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (const auto& name : wanted) n += names_.count(name);
        return n;
    }
    // When `name` was first seen Complete, if it was.
    std::optional<Clock::time_point> first_at(const std::string& name) {
        std::lock_guard lock(mutex_);
        const auto found = names_.find(name);
        if (found == names_.end()) return std::nullopt;
        return found->second;
    }

private:
    voc::MessageDirection direction_;
    grpc::ClientContext context_;
    std::unique_ptr<grpc::ClientReader<cli::ChatRep>> reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, Clock::time_point> names_;
    std::thread thread_;
};

// Writes both back ends' output to backend-<i><suffix>.log in the folder TAVIRIN_BENCH_LOGS
// names, when it names one; for back ends that have stopped.
inline void keep_logs(BackendPair& pair, const std::string& suffix = "") {
    const char* logs = std::getenv("TAVIRIN_BENCH_LOGS");
    if (logs == nullptr) return;
    for (std::size_t i = 0; i < pair.hosts.size(); ++i) {
        std::ofstream out(std::filesystem::path(logs) /
                          ("backend-" + std::to_string(i) + suffix + ".log"));
        out << pair.hosts[i].output();
    }
}

}  // namespace tavirin::bench
