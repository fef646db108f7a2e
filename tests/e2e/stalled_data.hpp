#pragma once
// Silences a device's transport connections alone: every packet on the peer port is dropped in
// the device's namespace, both ways, but those of the connections it held when the silence was
// prepared (its control connections), which go on as before. New connections are silenced too,
// so that an attempt made during the silence meets it as well.

#include <fstream>
#include <compare>
#include <set>
#include <sstream>
#include <string>
#include <utility>

#include "netns/netns.hpp"

namespace tavirin::e2e {

inline constexpr const char* stalled_data_table = "stalled_data";

// A TCP connection as one device sees it. Devices pick their ports apart, so two of them may use
// the same port at once: only the remote address and both ports tell connections apart.
struct Connection {
    std::string local_port;
    std::string remote_address;
    std::string remote_port;
    auto operator<=>(const Connection&) const = default;

    // nft matches for the connection's packets coming in, and going out.
    std::string coming_in() const {
        return "ip saddr " + remote_address + " tcp sport " + remote_port + " tcp dport " +
               local_port;
    }
    std::string going_out() const {
        return "ip daddr " + remote_address + " tcp sport " + local_port + " tcp dport " +
               remote_port;
    }
};

// The established TCP connections of `device` on the peer port (IPv4).
inline std::set<Connection> peer_port_connections(const netns::Device& device) {
    std::set<Connection> out;
    const auto listed = device.exec({"ss", "-Htn", "state", "established"});
    std::istringstream lines(listed.output);
    const auto split = [](const std::string& endpoint) {
        const auto colon = endpoint.rfind(':');
        return std::pair(endpoint.substr(0, colon), endpoint.substr(colon + 1));
    };
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string receive_queue, send_queue, local, remote;
        if (!(fields >> receive_queue >> send_queue >> local >> remote)) continue;
        const auto [local_address, local_port] = split(local);
        const auto [remote_address, remote_port] = split(remote);
        if (local_port == "37789" || remote_port == "37789")
            out.insert({local_port, remote_address, remote_port});
    }
    return out;
}

// From now on the peer port carries only the `spared` connections of `device` (needs nft).
inline netns::CommandResult silence_other_connections(const netns::Network& network,
                                                      const netns::Device& device,
                                                      const std::set<Connection>& spared) {
    std::ostringstream rules;
    rules << "table inet " << stalled_data_table << " {\n";
    for (const char* hook : {"input", "output"}) {
        const bool in = std::string(hook) == "input";
        rules << "  chain " << hook << " {\n    type filter hook " << hook
              << " priority 0; policy accept;\n";
        for (const auto& connection : spared)
            rules << "    " << (in ? connection.coming_in() : connection.going_out())
                  << " accept\n";
        rules << "    tcp sport 37789 drop\n    tcp dport 37789 drop\n  }\n";
    }
    rules << "}\n";
    const auto path = network.folder() / (device.name() + "-stalled-data.nft");
    std::ofstream(path) << rules.str();
    return device.exec({"nft", "-f", path.string()});
}

// Ends the silence.
inline netns::CommandResult let_connections_through(const netns::Device& device) {
    return device.exec({"nft", "delete", "table", "inet", stalled_data_table});
}

}  // namespace tavirin::e2e
