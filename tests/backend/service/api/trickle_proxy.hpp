#pragma once
// A slow link on loopback: a relay that passes what the server sends at once and what the client
// sends in small pieces with a pause after each, as a narrow link would; after a given count of
// the client's bytes it passes nothing more, as a link that went silent. Its connections to the
// server come from a chosen loopback address, so that the server sees the caller it expects.

#include <sys/socket.h>

#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavirin::service::api::testing {

struct LinkPace {
    std::size_t piece = 1000;  // client bytes passed at once
    std::chrono::milliseconds gap{50};
    std::size_t silent_after = std::numeric_limits<std::size_t>::max();
};

class TrickleProxy {
public:
    TrickleProxy(const asio::ip::address& server, std::uint16_t port, const std::string& from,
                 LinkPace pace)
        : server_(server, port),
          from_(asio::ip::make_address(from)),
          pace_(pace),
          acceptor_(context_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        accepting_ = std::thread([this] { accept_loop(); });
    }
    ~TrickleProxy() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            for (const auto& socket : sockets_) ::shutdown(socket->native_handle(), SHUT_RDWR);
        }
        silent_.notify_all();
        ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
        accepting_.join();
        pumps_.clear();
    }
    TrickleProxy(const TrickleProxy&) = delete;
    TrickleProxy& operator=(const TrickleProxy&) = delete;

    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    // The client's bytes passed on so far, of all its connections.
    std::size_t passed() const { return passed_; }

private:
    using Socket = std::shared_ptr<asio::ip::tcp::socket>;

    void accept_loop() {
        for (;;) {
            auto client = std::make_shared<asio::ip::tcp::socket>(context_);
            std::error_code error;
            acceptor_.accept(*client, error);
            if (error) return;
            auto server = std::make_shared<asio::ip::tcp::socket>(context_);
            server->open(asio::ip::tcp::v4(), error);
            if (!error) server->bind(asio::ip::tcp::endpoint(from_, 0), error);
            if (!error) server->connect(server_, error);
            if (error) continue;
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            sockets_.push_back(client);
            sockets_.push_back(server);
            pumps_.emplace_back([this, client, server] { pass(*client, *server, true); });
            pumps_.emplace_back([this, client, server] { pass(*server, *client, false); });
        }
    }

    void pass(asio::ip::tcp::socket& from, asio::ip::tcp::socket& to, bool paced) {
        std::vector<char> buffer(65536);
        std::size_t passed = 0;
        for (;;) {
            std::error_code error;
            const std::size_t n = from.read_some(asio::buffer(buffer), error);
            if (error) {
                ::shutdown(to.native_handle(), SHUT_WR);
                return;
            }
            for (std::size_t done = 0; done < n;) {
                std::size_t len = n - done;
                if (paced) {
                    if (passed >= pace_.silent_after) {
                        std::unique_lock lock(mutex_);
                        silent_.wait(lock, [this] { return stopping_; });
                        return;
                    }
                    len = std::min({len, pace_.piece, pace_.silent_after - passed});
                }
                asio::write(to, asio::buffer(buffer.data() + done, len), error);
                if (error) return;
                done += len;
                passed += len;
                if (paced) passed_ += len;
                // The link's pace, not a wait for something.
                if (paced) std::this_thread::sleep_for(pace_.gap);
            }
        }
    }

    const asio::ip::tcp::endpoint server_;
    const asio::ip::address from_;
    const LinkPace pace_;
    asio::io_context context_;
    asio::ip::tcp::acceptor acceptor_;
    std::mutex mutex_;
    std::condition_variable silent_;
    bool stopping_ = false;
    std::atomic<std::size_t> passed_{0};
    std::vector<Socket> sockets_;
    std::vector<std::jthread> pumps_;
    std::thread accepting_;
};

}  // namespace tavirin::service::api::testing
