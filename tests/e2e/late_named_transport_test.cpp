// A small file's sender writes all of it on its data connection and ends that connection right
// after it names the connection to the receiver over the control connection. When that message
// comes seconds after the data connection's end (behind a long text on a slow link, or here
// through a retransmission after the control connection lost the sender's packets for a while),
// the receiver still holds the whole file on the connection: the file arrives, and its bytes
// cross once.
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/backends.hpp"
#include "e2e/stalled_data.hpp"

namespace tavirin::e2e {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* counting_table = "late_name";

// From now on what `device` sends on its `control` connections is lost for `hold` from each dial
// of a data connection (its SYN), so that the message naming that connection reaches the peer
// only through a retransmission after the hold; and the bytes that `device` sends on the peer
// port, but on its control connections, are counted (needs nft).
netns::CommandResult hold_control_on_dial(const netns::Network& network,
                                          const netns::Device& device,
                                          const std::set<Connection>& control,
                                          const std::string& hold) {
    std::ostringstream rules;
    rules << "table inet " << counting_table << " {\n  counter sent {}\n  counter dials {}\n"
          << "  set held { type ipv4_addr; flags dynamic, timeout; }\n"
          << "  chain output {\n    type filter hook output priority 0; policy accept;\n";
    for (const auto& connection : control) {
        rules << "    ip daddr @held " << connection.going_out() << " drop\n"
              << "    " << connection.going_out() << " accept\n";
    }
    rules << "    tcp dport 37789 tcp flags & (syn | ack) == syn counter name dials update @held "
          << "{ ip daddr timeout " << hold << " }\n"
          << "    tcp dport 37789 counter name sent\n  }\n}\n";
    const auto path = network.folder() / (device.name() + "-late-name.nft");
    std::ofstream(path) << rules.str();
    return device.exec({"nft", "-f", path.string()});
}

// A counter of hold_control_on_dial: its bytes, or its packets; nothing when it cannot be read.
std::optional<std::uint64_t> counted(const netns::Device& device, const std::string& counter,
                                     const std::string& what) {
    const auto listed = device.exec({"nft", "list", "counter", "inet", counting_table, counter});
    std::smatch found;
    if (!listed.ok() || !std::regex_search(listed.output, found, std::regex(what + " ([0-9]+)")))
        return std::nullopt;
    return std::stoull(found[1]);
}

using LateNamedTransport = Backends;

TEST_F(LateNamedTransport, ASmallFileWhoseConnectionIsNamedLateArrivesOnce) {
    constexpr std::uint64_t size = 10 * 1024;
    const std::string name = "named-late.bin";
    ASSERT_TRUE(start_pair());
    const auto source = make_file(0, name, size);
    const auto control_connections = peer_port_connections(device(0));
    ASSERT_FALSE(control_connections.empty());
    // The message naming the data connection reaches the receiver well past the wait after which
    // a connection whose peer ended it, holding nothing left to read, is closed.
    const auto held = hold_control_on_dial(network(), device(0), control_connections, "4s");
    ASSERT_TRUE(held.ok()) << "nft: " << held.output;
    std::unique_ptr<Watch<cli::ChatRep>> chats[2] = {control(0).chat(id(1)),
                                                     control(1).chat(id(0))};

    const auto started = Clock::now();
    const auto sent = control(0).send_file(id(1), source.string());
    ASSERT_TRUE(sent.ok()) << error_text(sent);
    bool complete = true;
    for (int i : {0, 1}) {
        complete =
            complete && chats[i]->wait(
                            [&](const cli::ChatRep& chat) {
                                auto file =
                                    find_file(chat, name, i == 0 ? voc::outgoing : voc::incoming);
                                return file && file->file().transfer_status() == voc::complete;
                            },
                            60s);
    }
    const std::chrono::duration<double> took = Clock::now() - started;
    const auto bytes = counted(device(0), "sent", "bytes");
    const auto dials = counted(device(0), "dials", "packets");
    ASSERT_TRUE(bytes && dials) << "the counters cannot be read";
    const std::string figures =
        "complete " + std::to_string(complete) + " after " + std::to_string(took.count()) +
        " s; data connections " + std::to_string(*dials) + ", " + std::to_string(*bytes) +
        " bytes on them (headers included) for a file of " + std::to_string(size);
    std::cout << figures << "\n";
    EXPECT_TRUE(complete) << figures << "\n" << logs();
    EXPECT_TRUE(same_bytes(source, device(1).downloads() / name));
    // Once: the file with its greeting and the packets' headers.
    EXPECT_EQ(*dials, 1u) << figures;
    EXPECT_LT(*bytes, size + size / 2) << figures;
}

}  // namespace
}  // namespace tavirin::e2e
