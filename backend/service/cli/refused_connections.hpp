#pragma once
// RefusedConnections: the control connections that the caller check refused, served by gRPC
// just long enough to answer their calls with status 7, then shut.
//
// gRPC would keep such a connection for as long as its client holds it open, and another user
// could then fill the descriptor table with them. So each refused connection is shut after a
// short grace (time enough for the answers to calls sent at once), and past max_held of them
// the oldest is shut at once. The shutdown goes through a duplicate of the descriptor, so it
// reaches that very socket even if gRPC has closed its own descriptor and the number has been
// given to another file meanwhile; gRPC then reads the end and closes its side.

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

#include "async/runtime.hpp"

namespace tavirin::service::cli {

struct RefusalLimits {
    // Calls sent at once on a refused connection get their answer within this.
    std::chrono::steady_clock::duration grace = std::chrono::seconds(1);
    // Refused connections held at once; each costs two descriptors while held.
    std::size_t max_held = 64;
};

class RefusedConnections {
public:
    RefusedConnections(async::Handle runtime, RefusalLimits limits)
        : runtime_(std::move(runtime)), limits_(limits) {}

    // Takes note of the refused connection `fd` before it goes to gRPC. False when it cannot
    // be held (no descriptor for the duplicate): the caller then closes it at once.
    bool hold(int fd);

private:
    // The duplicate of one refused connection; shut() ends the connection once.
    class Held {
    public:
        explicit Held(int fd) : fd_(fd) {}
        ~Held() { shut(); }
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;
        void shut();
        bool is_shut();

    private:
        std::mutex mutex_;
        int fd_;
    };

    async::Handle runtime_;
    RefusalLimits limits_;
    std::mutex mutex_;
    std::deque<std::shared_ptr<Held>> held_;  // oldest first
};

}  // namespace tavirin::service::cli
