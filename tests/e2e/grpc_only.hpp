#pragma once
// A device that speaks only the gRPC peer service: on the peer port, a connection whose first
// bytes are not the HTTP/2 client preface ('P' of "PRI * HTTP/2.0") is reset, in both
// directions; so the device neither accepts nor opens an api2 connection, while gRPC calls pass.
// A connection is marked by its first data segment; segments without payload match neither rule.

#include <fstream>

#include "netns/netns.hpp"

namespace tavirin::e2e {

inline constexpr const char* grpc_only_rules = R"(
table inet grpc_only {
  chain sort {
    tcp dport 37789 ct mark 0 @ih,0,8 0x50 ct mark set 1
    tcp dport 37789 ct mark 0 @ih,0,8 != 0x50 reject with tcp reset
  }
  chain input {
    type filter hook input priority 0; policy accept;
    jump sort
  }
  chain output {
    type filter hook output priority 0; policy accept;
    jump sort
  }
}
)";

// Loads the rules into the namespace of `device` (needs nft).
inline netns::CommandResult make_grpc_only(const netns::Network& network,
                                           const netns::Device& device) {
    const auto rules = network.folder() / "grpc-only.nft";
    std::ofstream(rules) << grpc_only_rules;
    return device.exec({"nft", "-f", rules.string()});
}

}  // namespace tavirin::e2e
