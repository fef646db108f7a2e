#pragma once
// Candidates: the addresses that discovery reports, from the multicast receiver and from the
// ping sweep, merged into one stream. Each request asks the two sources in turn, starting with
// the one not asked first last time (multicast on the very first), and takes the first that
// has something; a source that fell behind and lost addresses is simply read on. The stream
// ends when both sources are closed.

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <optional>

#include "async/broadcast.hpp"

namespace tavirin::process {

class Candidates {
public:
    using MulticastReceiver = async::Broadcast<asio::ip::address>::Receiver;
    using PingReceiver = async::Broadcast<asio::ip::address_v4>::Receiver;

    Candidates(MulticastReceiver multicast, PingReceiver ping)
        : multicast_(std::move(multicast)), ping_(std::move(ping)) {}

    // The next address; nothing once both sources are closed.
    asio::awaitable<std::optional<asio::ip::address>> next();

private:
    // An address, or nothing with `closed` set when that source is done.
    std::optional<asio::ip::address> try_take(bool from_multicast);

    MulticastReceiver multicast_;
    PingReceiver ping_;
    bool multicast_closed_ = false;
    bool ping_closed_ = false;
    bool multicast_first_ = true;
};

}  // namespace tavirin::process
