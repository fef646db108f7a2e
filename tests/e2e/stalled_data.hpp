#pragma once
// Silences a device's transport connections alone: every packet on the peer port is dropped in
// the device's namespace, both ways, but those of the connections it held when the silence was
// prepared (its control connections), which go on as before. New connections are silenced too,
// so that an attempt made during the silence meets it as well.

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <utility>

#include "netns/netns.hpp"

namespace tavirin::e2e {

inline constexpr const char* stalled_data_table = "stalled_data";

// Local and remote port of a TCP connection.
using PortPair = std::pair<std::string, std::string>;

// The established TCP connections of `device` on the peer port, as (local, remote) ports.
inline std::set<PortPair> peer_port_connections(const netns::Device& device) {
    std::set<PortPair> out;
    const auto listed = device.exec({"ss", "-Htn", "state", "established"});
    std::istringstream lines(listed.output);
    const auto port_of = [](const std::string& endpoint) {
        return endpoint.substr(endpoint.rfind(':') + 1);
    };
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string receive_queue, send_queue, local, remote;
        if (!(fields >> receive_queue >> send_queue >> local >> remote)) continue;
        const std::string l = port_of(local), r = port_of(remote);
        if (l == "37789" || r == "37789") out.emplace(l, r);
    }
    return out;
}

// From now on the peer port carries only the `spared` connections of `device` (needs nft).
inline netns::CommandResult silence_other_connections(const netns::Network& network,
                                                      const netns::Device& device,
                                                      const std::set<PortPair>& spared) {
    std::ostringstream rules;
    rules << "table inet " << stalled_data_table << " {\n";
    for (const char* hook : {"input", "output"}) {
        const bool in = std::string(hook) == "input";
        rules << "  chain " << hook << " {\n    type filter hook " << hook
              << " priority 0; policy accept;\n";
        for (const auto& [local, remote] : spared) {
            rules << "    tcp sport " << (in ? remote : local) << " tcp dport "
                  << (in ? local : remote) << " accept\n";
        }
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
