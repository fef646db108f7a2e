#pragma once
// HeldConnections: the count of the connections handed to the gRPC server, and its bound.
//
// A connection handed over belongs to gRPC, which tells nobody when it closes one. So each is
// watched through a duplicate of its descriptor in an epoll set that reports only hang-ups:
// gRPC shuts a connection down before it closes its descriptor, and the peer's close is a
// hang-up too; a thread of its own then closes the duplicate.
//
// Past the bound one connection is shut down through its duplicate, and gRPC closes it as if the
// peer had gone: one of the address that holds the most connections, its oldest without a call
// yet, or its oldest when each of them has carried a call. A host that floods the port, with bare
// prefaces or with calls, however fast it dials, only pushes out its own connections; a peer's
// connection keeps its place before its first call and after.

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace tavirin::service::api {

class HeldConnections {
public:
    // `limit` 0: neither counted nor bounded, and no descriptor spent on watching.
    explicit HeldConnections(std::size_t limit);
    // Stops watching; the connections stay gRPC's.
    ~HeldConnections();
    HeldConnections(const HeldConnections&) = delete;
    HeldConnections& operator=(const HeldConnections&) = delete;

    // Counts `fd` before it is handed over, making room below the bound first. False: no
    // descriptor is left to watch it; the caller closes it.
    bool admit(int fd);
    // A call has begun on the connection whose gRPC peer text is `peer`
    // ("ipv4:A.B.C.D:PORT"): it goes after those without a call.
    void called_from(std::string_view peer);
    // Connections handed over and not yet seen closed.
    std::size_t size();

private:
    struct Entry {
        std::uint64_t id;
        int watch_fd;
        std::string address;  // the remote address alone
        std::string peer;     // gRPC's peer text: the address and the port
        bool called = false;
    };
    std::list<Entry>::iterator first_to_go();
    void watch();
    void forget(std::list<Entry>::iterator entry);

    const std::size_t limit_;
    int epoll_fd_ = -1;
    int wake_fd_ = -1;
    std::mutex mutex_;
    std::list<Entry> entries_;  // oldest first
    std::uint64_t last_id_ = 0;
    std::thread watcher_;
};

}  // namespace tavirin::service::api
