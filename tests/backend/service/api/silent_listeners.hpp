#pragma once
// Listeners that take TCP connections and never say a word: a peer that hangs.

#include <asio/ip/tcp.hpp>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace tavirin::service::api::testing {

class SilentListeners {
public:
    // One listener on each address, all on one port (the system picks it for the first).
    explicit SilentListeners(const std::vector<std::string>& addresses) {
        for (const std::string& address : addresses) {
            auto acceptor = std::make_unique<asio::ip::tcp::acceptor>(context_);
            const asio::ip::tcp::endpoint at(asio::ip::make_address(address), port_);
            acceptor->open(at.protocol());
            acceptor->bind(at);
            acceptor->listen(1024);
            port_ = acceptor->local_endpoint().port();
            acceptors_.push_back(std::move(acceptor));
        }
    }

    std::uint16_t port() const { return port_; }

    // How many connections wait on the listener of the i-th address (each is accepted and
    // kept open, so that the peer looks alive and mute).
    std::size_t accept_pending(std::size_t i) {
        std::size_t n = 0;
        acceptors_[i]->non_blocking(true);
        for (;;) {
            std::error_code error;
            asio::ip::tcp::socket socket(context_);
            acceptors_[i]->accept(socket, error);
            if (error) break;
            kept_.push_back(std::move(socket));
            ++n;
        }
        return n;
    }

private:
    asio::io_context context_;
    std::uint16_t port_ = 0;
    std::vector<std::unique_ptr<asio::ip::tcp::acceptor>> acceptors_;
    std::vector<asio::ip::tcp::socket> kept_;
};

}  // namespace tavirin::service::api::testing
