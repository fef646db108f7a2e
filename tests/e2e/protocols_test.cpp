// The two peer protocols between whole back ends: the pair meets over api2, and a device whose
// api2 traffic is refused is still listed, chatted with and sent files as a peer of the gRPC
// peer service.
#include "e2e/backends.hpp"
#include "e2e/grpc_only.hpp"

namespace tavirin::e2e {
namespace {

class Protocols : public Backends {};

TEST_F(Protocols, PairMeetsOverApi2) {
    ASSERT_TRUE(start_pair());
    // Whichever device finds the other first dials it: one of the two approves the other.
    const bool approved =
        log(1).find("[approve][" + device(0).address().to_string() + "]") != std::string::npos ||
        log(0).find("[approve][" + device(1).address().to_string() + "]") != std::string::npos;
    EXPECT_TRUE(approved) << logs();
    const bool over_api2 = log(0).find("connected via api2") != std::string::npos ||
                           log(1).find("connected via api2") != std::string::npos;
    EXPECT_TRUE(over_api2) << logs();
}

TEST_F(Protocols, PeerReachedOnlyThroughTheGrpcPeerService) {
    if (!netns::run_command({"nft", "--version"}).ok()) {
        GTEST_SKIP() << "nft (nftables) is not installed: api2 cannot be refused for one side";
    }
    const auto loaded = make_grpc_only(network(), device(1));
    ASSERT_TRUE(loaded.ok()) << loaded.output;

    ASSERT_TRUE(start_pair());
    for (int i : {0, 1}) {
        EXPECT_EQ(log(i).find("connected via api2"), std::string::npos) << logs();
        EXPECT_EQ(log(i).find("control accepted"), std::string::npos) << logs();
    }

    // The name travels by the peer service's own announcement.
    ASSERT_TRUE(control(1).set_name("reached by gRPC").ok());
    auto peers = control(0).peers();
    EXPECT_TRUE(peers->wait([&](const cli::PeersRep& rep) {
        auto peer = find_peer(rep, id(1));
        return peer && peer->name() == "reached by gRPC";
    })) << logs();

    // A text and a file: both calls answer once the peer has them.
    auto received = control(1).chat(id(0));
    const std::string text = "over the peer service";
    const auto said = control(0).send_text(id(1), text);
    ASSERT_TRUE(said.ok()) << error_text(said);
    EXPECT_TRUE(received->wait([&](const cli::ChatRep& chat) {
        return find_text(chat, text, voc::incoming).has_value();
    })) << logs();
    EXPECT_TRUE(eventually([&] {
        return log(1).find("clipboard: " + text + "\n") != std::string::npos;
    })) << log(1);

    const std::string name = "by-grpc.bin";
    const auto source = make_file(0, name, (1u << 20) + 1);
    const auto sent = control(0).send_file(id(1), source.string());
    ASSERT_TRUE(sent.ok()) << error_text(sent) << "\n" << logs();
    EXPECT_TRUE(same_bytes(source, device(1).downloads() / name));
    EXPECT_TRUE(received->wait([&](const cli::ChatRep& chat) {
        auto file = find_file(chat, name, voc::incoming);
        return file && file->file().transfer_status() == voc::complete;
    })) << logs();
}

}  // namespace
}  // namespace tavirin::e2e
