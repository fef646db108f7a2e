/*
 * Asks the kernel for a dump of the IPv4 addresses over a routing netlink socket and turns the
 * replies into AddressScope entries. read_ipv4_scopes sends the one request, then reads until the
 * dump's end marker, handing each IPv4 address message to parse_address, which walks its
 * attributes. The entries are returned only once that marker arrives; a failed send or read, or an
 * error message, drops what was gathered and returns the error.
 */
#include "net/address_scopes.hpp"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "core/ta_error.hpp"
#include "core/unique_fd.hpp"

namespace tavirin::net {
namespace {

// The caller must have checked that the payload holds four bytes. ntohl is needed because the
// attribute is in network order and address_v4 takes host order.
asio::ip::address_v4 address_of(const rtattr* attribute) {
    in_addr raw{};
    std::memcpy(&raw, RTA_DATA(attribute), sizeof raw);
    return asio::ip::address_v4(ntohl(raw.s_addr));
}

// One RTM_NEWADDR of the dump. The local address is IFA_LOCAL where the kernel gives it (on a
// point-to-point link IFA_ADDRESS is the peer's), else IFA_ADDRESS, as getifaddrs takes it.
AddressScope parse_address(const nlmsghdr* message) {
    const auto* info = static_cast<const ifaddrmsg*>(NLMSG_DATA(message));
    AddressScope entry;
    entry.scope = info->ifa_scope;
    // Set once IFA_LOCAL is taken, so that an IFA_ADDRESS after it cannot replace it; one before
    // it is overwritten. The order of the attributes therefore does not matter.
    bool local = false;
    int left = static_cast<int>(IFA_PAYLOAD(message));
    for (const rtattr* a = IFA_RTA(info); RTA_OK(a, left); a = RTA_NEXT(a, left)) {
        const auto length = RTA_PAYLOAD(a);
        if (a->rta_type == IFA_LOCAL && length >= sizeof(in_addr)) {
            entry.address = address_of(a);
            local = true;
        } else if (a->rta_type == IFA_ADDRESS && length >= sizeof(in_addr) && !local) {
            entry.address = address_of(a);
        } else if (a->rta_type == IFA_LABEL && length > 0) {
            // The payload length bounds the search for the terminator: five bytes holding "eth0"
            // and a NUL give "eth0".
            entry.label.assign(static_cast<const char*>(RTA_DATA(a)),
                               ::strnlen(static_cast<const char*>(RTA_DATA(a)), length));
        }
    }
    return entry;
}

}  // namespace

Result<std::vector<AddressScope>> read_ipv4_scopes() {
    // Closed however the read ends.
    const UniqueFd socket(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (socket.get() < 0) return error_from_errno(errno);
    struct {
        nlmsghdr header;
        ifaddrmsg body;
    } request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(ifaddrmsg));
    request.header.nlmsg_type = RTM_GETADDR;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = 1;
    request.body.ifa_family = AF_INET;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(socket.get(), &request, request.header.nlmsg_len, 0,
                 reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0)
        return error_from_errno(errno);

    std::vector<AddressScope> entries;
    // The kernel fills one read with at most 32 KiB of a dump.
    alignas(nlmsghdr) std::array<char, 32768> buffer;
    for (;;) {
        const ssize_t n = ::recv(socket.get(), buffer.data(), buffer.size(), 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return error_from_errno(errno);
        }
        if (n == 0) return error_from_errno(EPROTO);
        int left = static_cast<int>(n);
        for (const auto* m = reinterpret_cast<const nlmsghdr*>(buffer.data()); NLMSG_OK(m, left);
             m = NLMSG_NEXT(m, left)) {
            // Replies carry the request's sequence number; a message with another one does not
            // answer this dump.
            if (m->nlmsg_seq != request.header.nlmsg_seq) continue;
            if (m->nlmsg_type == NLMSG_DONE) return entries;
            if (m->nlmsg_type == NLMSG_ERROR) {
                const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(m));
                // The kernel sends errno negated, so -EPERM becomes EPERM. Zero would be an
                // acknowledgement, which was not requested, hence EPROTO.
                return error_from_errno(error->error != 0 ? -error->error : EPROTO);
            }
            if (m->nlmsg_type == RTM_NEWADDR &&
                static_cast<const ifaddrmsg*>(NLMSG_DATA(m))->ifa_family == AF_INET)
                entries.push_back(parse_address(m));
        }
    }
}

}  // namespace tavirin::net
