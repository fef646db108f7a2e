/*
 * Answers a ping sweep as a stream: ping_sweep() checks the selected interface and opens the
 * sweep, then hands it to a SweepReplies, which turns each address found into one encoded reply
 * when the stream is asked for the next.
 */
#include "service/cli/ping_sweep.hpp"

#include "core/proto_codec.hpp"
#include "discovery/icmp_sweep.hpp"
#include "service/cli/io_status.hpp"

namespace tavirin::service::cli {

namespace {

class SweepReplies final : public ReplyStream {
public:
    explicit SweepReplies(discovery::IcmpSweep sweep) : sweep_(std::move(sweep)) {}

    asio::awaitable<std::optional<std::string>> next() override {
        auto address = co_await sweep_.next();
        if (!address) co_return std::nullopt;
        ::cli::PingSweepRep reply;
        reply.set_ip(address->to_string());
        std::string bytes;
        encode(reply, bytes);
        co_return bytes;
    }

private:
    discovery::IcmpSweep sweep_;
};

}  // namespace

StreamResult ping_sweep(const CliService& service, const ::cli::PingSweepReq&) {
    const NetworkInterface selected = service.storage->current_interface();
    const auto address = selected.inet.address;
    if ((address.to_uint() >> 24) == 127) {
        return grpc::Status(grpc::StatusCode::UNKNOWN,
                            "probably, the device is not connected to a network");
    }
    auto sweep =
        discovery::IcmpSweep::open_system(discovery::sweep_range(address, selected.inet.prefix_len),
                                          ping_sweep_wait, ping_sweep_attempts);
    // Opening comes before the stream exists, so a failure here becomes the status of the call
    // instead of an empty stream.
    if (!sweep) return status_from_io(sweep.error());
    return std::unique_ptr<ReplyStream>(std::make_unique<SweepReplies>(std::move(sweep).value()));
}

}  // namespace tavirin::service::cli
