#pragma once
// A stand-in for the shared-port listener: it accepts on a loopback address, reads the first
// bytes of each connection, and hands every connection whose bytes begin the HTTP/2 client
// preface to the peer server, bytes included. Anything else is closed.

#include <sys/socket.h>

#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/thread_pool.hpp>
#include <atomic>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "service/api/peer_server.hpp"

namespace tavirin::service::api::testing {

inline constexpr std::string_view http2_preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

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
        acceptor_.close(ignored);
    }

    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    asio::ip::address address() const { return acceptor_.local_endpoint().address(); }

private:
    void accept_loop() {
        while (!stopping_) {
            std::error_code error;
            asio::ip::tcp::socket socket(context_);
            acceptor_.accept(socket, error);
            if (error) return;
            char bytes[8192];
            const std::size_t n = socket.read_some(asio::buffer(bytes), error);
            if (error) continue;
            const std::string_view first(bytes, n);
            if (!http2_preface.starts_with(
                    first.substr(0, std::min(first.size(), http2_preface.size())))) {
                continue;
            }
            const int listener_fd = acceptor_.native_handle();
            server_.hand_over(socket.release(), listener_fd, first);
        }
    }

    PeerServer& server_;
    asio::io_context context_;
    asio::ip::tcp::acceptor acceptor_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
};

}  // namespace tavirin::service::api::testing
