#include "net/route_table.hpp"

#include <cerrno>
#include <fstream>
#include <sstream>

#include "core/ta_error.hpp"

namespace tavirin::net {

std::optional<std::string> default_route_interface(std::string_view text) {
    // The first line is the column heads; rows are "Iface Destination Gateway Flags RefCnt Use
    // Metric Mask …", the destination and the mask as eight hex digits. A route to 0.0.0.0 with
    // a longer prefix covers only part of the addresses (a VPN's 0.0.0.0/1 beside 128.0.0.0/1).
    bool header = true;
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (header) {
            header = false;
            continue;
        }
        std::istringstream fields{std::string(line)};
        std::string iface;
        std::string destination;
        std::string gateway;
        std::string flags;
        std::string refcnt;
        std::string use;
        std::string metric;
        std::string mask;
        if (!(fields >> iface >> destination >> gateway >> flags >> refcnt >> use >> metric >>
              mask))
            continue;
        if (destination == "00000000" && mask == "00000000") return iface;
    }
    return std::nullopt;
}

Result<std::string> read_route_table() {
    for (const char* path : {"/proc/thread-self/net/route", "/proc/self/net/route"}) {
        std::ifstream in(path);
        if (!in) continue;
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    return error_from_errno(errno != 0 ? errno : ENOENT);
}

}  // namespace tavirin::net
