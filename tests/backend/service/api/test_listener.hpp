#pragma once
// A stand-in for the shared-port listener: it accepts on a loopback address, reads the first
// bytes of each connection, and hands every connection that the port's classifier calls HTTP/2
// to the peer server, bytes included. Anything else is closed.

#include <sys/socket.h>

#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/thread_pool.hpp>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "service/api/peer_port.hpp"
#include "service/api/peer_server.hpp"

namespace tavirin::service::api::testing {

class TestListener {
public:
    TestListener(PeerServer& server, const std::string& address = "127.0.0.1")
        : server_(server),
          acceptor_(context_, asio::ip::tcp::endpoint(asio::ip::make_address(address), 0)) {
        thread_ = std::thread([this] { accept_loop(); });
    }
    ~TestListener() {
        std::error_code ignored;
        stopping_ = true;
        // Closing alone does not wake a blocked accept; shutting the socket down does.
        ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
        thread_.join();
        {
            std::lock_guard lock(mutex_);
            readers_.clear();
        }
        acceptor_.close(ignored);
    }

    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    asio::ip::address address() const { return acceptor_.local_endpoint().address(); }

private:
    void accept_loop() {
        while (!stopping_) {
            std::error_code error;
            auto socket = std::make_shared<asio::ip::tcp::socket>(context_);
            acceptor_.accept(*socket, error);
            if (error) return;
            // Each connection's first bytes are awaited on a thread of its own, so that a
            // connection that stays silent holds up no other.
            std::lock_guard lock(mutex_);
            readers_.emplace_back([this, socket] { classify(*socket); });
        }
    }

    void classify(asio::ip::tcp::socket& socket) {
        std::error_code error;
        char bytes[8192];
        std::size_t n = 0;
        PortProtocol kind = PortProtocol::NeedMore;
        while (kind == PortProtocol::NeedMore && n < sizeof bytes) {
            n += socket.read_some(asio::buffer(bytes + n, sizeof bytes - n), error);
            if (error) return;
            kind = classify_first_bytes({reinterpret_cast<const std::uint8_t*>(bytes), n},
                                        sizeof bytes);
        }
        const std::string_view first(bytes, n);
        if (kind != PortProtocol::Http2) return;
        server_.hand_over(socket.release(), acceptor_.native_handle(), first);
    }

    PeerServer& server_;
    asio::io_context context_;
    asio::ip::tcp::acceptor acceptor_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::vector<std::jthread> readers_;
};

}  // namespace tavirin::service::api::testing
