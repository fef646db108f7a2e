// A file sent over the gRPC peer service to a device that vanishes mid-file (every frame
// between the two dropped): once the call has ended, the sender's record leaves "in progress"
// and stays Paused with the reason, and once the device is back a Resume completes the file from
// what it already holds.
#include <fstream>
#include <future>

#include "e2e/backends.hpp"
#include "e2e/grpc_only.hpp"

namespace tavirin::e2e {
namespace {

// Drops, in the namespace of the device it is loaded into, every packet to or from `address`.
std::string unreachable_rules(const std::string& address) {
    return "table inet vanished {\n"
           "  chain input {\n"
           "    type filter hook input priority -10; policy accept;\n"
           "    ip saddr " +
           address +
           " drop\n"
           "  }\n"
           "  chain output {\n"
           "    type filter hook output priority -10; policy accept;\n"
           "    ip daddr " +
           address +
           " drop\n"
           "  }\n"
           "}\n";
}

class VanishedGrpcPeer : public Backends {};

TEST_F(VanishedGrpcPeer, TheSendPausesWithItsReasonAndResumesOnceThePeerIsBack) {
    if (!netns::run_command({"nft", "--version"}).ok()) {
        GTEST_SKIP() << "nft (nftables) is not installed: api2 cannot be refused for one side";
    }
    const auto grpc_only = make_grpc_only(network(), device(1));
    ASSERT_TRUE(grpc_only.ok()) << grpc_only.output;
    ASSERT_TRUE(start_pair());

    const std::string name = "vanishing.bin";
    constexpr std::uint64_t size = 8u << 20;
    const auto source = make_file(0, name, size);
    // About 8 s for the whole file: it is in the middle when the receiver vanishes.
    limit_rate(0, "8mbit");
    auto at_sender = control(0).chat(id(1));
    auto at_receiver = control(1).chat(id(0));
    // The call lasts the whole send; its answer does not matter here.
    auto drop = std::async(std::launch::async,
                           [&] { return control(0).send_file(id(1), source.string(), 150s); });
    ASSERT_TRUE(at_receiver->wait([&](const cli::ChatRep& chat) {
        const auto file = find_file(chat, name, voc::incoming);
        return file && file->file().file_transferred() > 0;
    })) << logs();

    const auto rules = network().folder() / "vanished.nft";
    std::ofstream(rules) << unreachable_rules(device(0).address().to_string());
    const auto vanished = device(1).exec({"nft", "-f", rules.string()});
    ASSERT_TRUE(vanished.ok()) << vanished.output;

    // gRPC's keep-alive ends the call within 25 s; the record follows within half a minute.
    const auto paused = at_sender->wait(
        [&](const cli::ChatRep& chat) {
            const auto file = find_file(chat, name, voc::outgoing);
            return file && file->file().transfer_status() != voc::progress;
        },
        60s, at_sender->from_latest());
    ASSERT_TRUE(paused) << "the send still waits for a peer that is gone\n" << logs();
    const auto record = *find_file(*paused, name, voc::outgoing);
    EXPECT_EQ(record.file().transfer_status(), voc::paused);
    EXPECT_TRUE(record.file().has_error()) << record.DebugString();
    EXPECT_LT(record.file().file_transferred(), size);
    EXPECT_EQ(drop.wait_for(20s), std::future_status::ready) << "the drop's call never ended";

    const auto back = device(1).exec({"nft", "delete", "table", "inet", "vanished"});
    ASSERT_TRUE(back.ok()) << back.output;
    limit_rate(0, "1gbit");
    ASSERT_TRUE(wait_for_peer(0, device(1).address().to_string(), 30s)) << logs();
    // The receiver holds its partial file until its own wait for the next chunk gives up.
    ASSERT_TRUE(at_receiver->wait(
        [&](const cli::ChatRep& chat) {
            const auto file = find_file(chat, name, voc::incoming);
            return file && file->file().transfer_status() != voc::progress;
        },
        45s, at_receiver->from_latest()))
        << logs();
    const auto resumed = control(0).resume_outgoing(record.id(), 60s);
    ASSERT_TRUE(resumed.ok()) << error_text(resumed) << "\n" << logs();
    EXPECT_TRUE(at_receiver->wait(
        [&](const cli::ChatRep& chat) {
            const auto file = find_file(chat, name, voc::incoming);
            return file && file->file().transfer_status() == voc::complete;
        },
        30s, at_receiver->from_latest()))
        << logs();
    EXPECT_TRUE(same_bytes(source, device(1).downloads() / name));
}

}  // namespace
}  // namespace tavirin::e2e
