// The connection that carries a file's bytes goes silent, alone, for longer than a silent peer is
// given, while the control connection between the devices goes on: the attempt ends, and once
// the link carries the file's bytes again the transfer goes on by itself, on both sides, and the
// file arrives whole.
#include "e2e/stalled_data.hpp"

#include <iostream>

#include "e2e/backends.hpp"

namespace tavirin::e2e {
namespace {

using Clock = std::chrono::steady_clock;

class StalledData : public Backends {};

voc::MessageDirection file_direction_of(int device) {
    return device == 0 ? voc::outgoing : voc::incoming;
}

TEST_F(StalledData, AFileWhoseDataConnectionAloneWentSilentGoesOnByItself) {
    constexpr std::uint64_t size = 16u << 20;
    const std::string name = "stalled.bin";
    ASSERT_TRUE(start_pair());
    // About 7 s for the whole file: the silence comes in the middle.
    limit_rate(0, "20mbit");
    const auto source = make_file(0, name, size);
    const auto control_connections = peer_port_connections(device(0));
    ASSERT_FALSE(control_connections.empty());
    std::unique_ptr<Watch<cli::ChatRep>> chats[2] = {control(0).chat(id(1)),
                                                     control(1).chat(id(0))};

    const auto sent = control(0).send_file(id(1), source.string());
    ASSERT_TRUE(sent.ok()) << error_text(sent);
    ASSERT_TRUE(chats[1]->wait([&](const cli::ChatRep& chat) {
        auto file = find_file(chat, name, voc::incoming);
        return file && file->file().file_transferred() > 0;
    })) << logs();
    const auto silenced = silence_other_connections(network(), device(0), control_connections);
    ASSERT_TRUE(silenced.ok()) << "nft: " << silenced.output;

    // The silent peer limit ends the attempt and the sender's row waits for its turn, since the
    // transfer goes on by itself: with the silence as its error, or with none when the receiver's
    // Cancel for its own silent wait reached the sender before it gave up waiting for a word.
    const auto cut = chats[0]->wait(
        [&](const cli::ChatRep& chat) {
            auto file = find_file(chat, name, voc::outgoing);
            return file && file->file().transfer_status() == voc::indeterminate;
        },
        45s, chats[0]->from_latest());
    ASSERT_TRUE(cut) << "the sender never stopped\n" << logs();
    const auto let_through = let_connections_through(device(0));
    ASSERT_TRUE(let_through.ok()) << "nft: " << let_through.output;
    const auto through_at = Clock::now();

    for (int i : {0, 1}) {
        EXPECT_TRUE(chats[i]->wait(
            [&](const cli::ChatRep& chat) {
                auto file = find_file(chat, name, file_direction_of(i));
                return file && file->file().transfer_status() == voc::complete;
            },
            30s, chats[i]->from_latest()))
            << "device " << i << " never completed\n"
            << logs();
    }
    const std::chrono::duration<double> took = Clock::now() - through_at;
    std::cout << "the file completed " << took.count() << " s after the link carried it again\n";
    EXPECT_TRUE(same_bytes(source, device(1).downloads() / name));
}

}  // namespace
}  // namespace tavirin::e2e
