/*
 * Turns addresses into gRPC's text for them and back. Formatting yields a dial target; parsing
 * undoes percent-encoding, picks the form by its prefix, cuts off port, brackets and zone, and
 * reads what is left as an IP address. The port's text is dropped unchecked, and a parse failure
 * gives an empty optional, not an exception.
 */
#include "service/api/peer_address.hpp"

#include <fmt/format.h>

#include <cstdlib>

namespace tavirin::service::api {

std::string grpc_target(const asio::ip::address& ip, std::uint16_t port) {
    if (ip.is_v4()) return fmt::format("ipv4:{}:{}", ip.to_string(), port);
    // No zone: peer addresses come from discovery, which works on IPv4.
    asio::ip::address_v6 v6 = ip.to_v6();
    v6.scope_id(0);
    return fmt::format("ipv6:[{}]:{}", v6.to_string(), port);
}

namespace {

std::string percent_decoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const std::string hex(text.substr(i + 1, 2));
            char* end = nullptr;
            const long value = std::strtol(hex.c_str(), &end, 16);
            // Both characters must be hex digits: "%5B" becomes "[", while the "%" of "%zz" is
            // kept as it stands.
            if (end == hex.c_str() + 2) {
                out.push_back(static_cast<char>(value));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

std::optional<asio::ip::address> parse_host(std::string_view host) {
    std::error_code error;
    const asio::ip::address ip = asio::ip::make_address(std::string(host), error);
    if (error) return std::nullopt;
    if (ip.is_v6() && ip.to_v6().is_v4_mapped()) {
        return asio::ip::address(asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6()));
    }
    return ip;
}

}  // namespace

std::optional<asio::ip::address> caller_address(std::string_view peer) {
    const std::string text = percent_decoded(peer);
    std::string_view rest = text;
    if (rest.starts_with("ipv4:")) {
        rest.remove_prefix(5);
        const auto colon = rest.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        auto ip = parse_host(rest.substr(0, colon));
        // The parser takes either family: "ipv4:::1:80" leaves "::1", which is refused here.
        if (!ip || !ip->is_v4()) return std::nullopt;
        return ip;
    }
    if (rest.starts_with("ipv6:")) {
        rest.remove_prefix(5);
        if (!rest.starts_with('[')) return std::nullopt;
        const auto close = rest.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        std::string_view host = rest.substr(1, close - 1);
        // The zone counts when addresses are compared, so fe80::1%eth0 is cut to fe80::1.
        if (const auto zone = host.find('%'); zone != std::string_view::npos) {
            host = host.substr(0, zone);
        }
        return parse_host(host);
    }
    return std::nullopt;
}

}  // namespace tavirin::service::api
