#include "platform/route_table.h"

#include "platform/linux/route_dump.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tarn {

namespace {

// Owns the netlink socket for the length of one dump.
struct NetlinkSocket {
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    ~NetlinkSocket() {
        if (fd >= 0) {
            close(fd);
        }
    }
    NetlinkSocket() = default;
    NetlinkSocket(const NetlinkSocket&) = delete;
    NetlinkSocket& operator=(const NetlinkSocket&) = delete;
};

// The kernel's accessor macros cast constness away; these keep it.
template <typename T>
const T* payload_of(const nlmsghdr* h) {
    return reinterpret_cast<const T*>(reinterpret_cast<const char*>(h) + NLMSG_HDRLEN);
}
const void* data_of(const rtattr* a) {
    return reinterpret_cast<const char*>(a) + RTA_LENGTH(0);
}

struct DumpRequest {
    nlmsghdr header;
    rtmsg route;
};

// The first gateway of a multipath route stands for the route, as the one
// next hop that a single row can show.
std::uint32_t first_multipath_gateway(const rtattr* multipath) {
    auto left = static_cast<int>(RTA_PAYLOAD(multipath));
    auto* nh = static_cast<const rtnexthop*>(data_of(multipath));
    if (left < static_cast<int>(sizeof(rtnexthop)) || nh->rtnh_len < sizeof(rtnexthop) ||
        nh->rtnh_len > left) {
        return 0;
    }
    int attr_left = nh->rtnh_len - static_cast<int>(RTNH_LENGTH(0));
    for (auto* a =
             reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(nh) + RTNH_LENGTH(0));
         RTA_OK(a, attr_left); a = RTA_NEXT(a, attr_left)) {
        if (a->rta_type == RTA_GATEWAY && RTA_PAYLOAD(a) == 4) {
            std::uint32_t gw;
            std::memcpy(&gw, data_of(a), 4);
            return gw;
        }
    }
    return 0;
}

// The primary IPv4 address of the interface with this index, in network byte
// order; 0 when it has none (or is gone).
std::uint32_t primary_address(std::uint32_t interface_index) {
    ifreq ifr{};
    if (interface_index == 0 || if_indextoname(interface_index, ifr.ifr_name) == nullptr) {
        return 0;
    }
    const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        return 0;
    }
    ifr.ifr_addr.sa_family = AF_INET;
    std::uint32_t address = 0;
    if (ioctl(sock, SIOCGIFADDR, &ifr) == 0) {
        sockaddr_in in{};
        std::memcpy(&in, &ifr.ifr_addr, sizeof in);
        address = in.sin_addr.s_addr;
    }
    close(sock);
    return address;
}

// Appends the row of one RTM_NEWROUTE message when it belongs to the main
// table (kernels without strict checking ignore the filter and send the
// local table too).
void take_route(const nlmsghdr* h, bool every_row, std::vector<Ipv4Route>* rows) {
    if (h->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) {
        return;  // too short to hold a route at all
    }
    const auto* rt = payload_of<rtmsg>(h);
    if (rt->rtm_family != AF_INET || (rt->rtm_flags & RTM_F_CLONED) != 0) {
        return;
    }
    // A route through a link without carrier (a persistent adapter that no
    // session holds) is not in use, as Windows leaves a disconnected
    // adapter's routes out of its table.
    if (!every_row && (rt->rtm_flags & (RTNH_F_LINKDOWN | RTNH_F_DEAD)) != 0) {
        return;
    }
    std::uint32_t table = rt->rtm_table;
    Ipv4Route row;
    row.prefix_length = rt->rtm_dst_len;
    std::uint32_t multipath_gateway = 0;
    std::uint32_t output_interface = 0;
    int left = static_cast<int>(RTM_PAYLOAD(h));
    for (auto* a = reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(rt) +
                                                   NLMSG_ALIGN(sizeof(rtmsg)));
         RTA_OK(a, left); a = RTA_NEXT(a, left)) {
        switch (a->rta_type) {
            case RTA_TABLE:
                if (RTA_PAYLOAD(a) == 4) {
                    std::memcpy(&table, data_of(a), 4);
                }
                break;
            case RTA_DST:
                if (RTA_PAYLOAD(a) == 4) {
                    std::memcpy(&row.destination, data_of(a), 4);
                }
                break;
            case RTA_GATEWAY:
                if (RTA_PAYLOAD(a) == 4) {
                    std::memcpy(&row.next_hop, data_of(a), 4);
                }
                break;
            case RTA_OIF:
                if (RTA_PAYLOAD(a) == 4) {
                    std::memcpy(&output_interface, data_of(a), 4);
                }
                break;
            case RTA_MULTIPATH:
                multipath_gateway = first_multipath_gateway(a);
                break;
            default:
                break;
        }
    }
    if (table != RT_TABLE_MAIN) {
        return;
    }
    if (row.next_hop == 0) {
        row.next_hop = multipath_gateway;
    }
    if (row.next_hop == 0) {
        // On-link (`default dev ppp0`): Windows gives such a route the
        // interface's own address as its next hop, which the route command
        // then reads as "on this link". An interface without an IPv4 address
        // gives no usable row.
        row.next_hop = primary_address(output_interface);
        if (row.next_hop == 0 && !every_row) {
            return;
        }
    }
    rows->push_back(row);
}

}  // namespace

RouteDumpStep read_route_dump_part(const std::uint8_t* data, std::size_t size,
                                   std::uint32_t sequence, std::vector<Ipv4Route>* rows,
                                   bool every_row) {
    // The walk of NLMSG_OK and NLMSG_NEXT, by offset: a last message whose
    // length is not a multiple of four has an aligned length beyond what is
    // left, which the macros' unsigned count would wrap past the end on.
    std::size_t offset = 0;
    while (size - offset >= sizeof(nlmsghdr)) {
        const auto* h = reinterpret_cast<const nlmsghdr*>(data + offset);
        if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > size - offset) {
            break;
        }
        offset += std::min<std::size_t>(NLMSG_ALIGN(h->nlmsg_len), size - offset);
        if (h->nlmsg_seq != sequence) {
            continue;
        }
        if (h->nlmsg_type == NLMSG_DONE) {
            return RouteDumpStep::done;
        }
        if (h->nlmsg_type == NLMSG_ERROR) {
            return RouteDumpStep::failed;
        }
        if (h->nlmsg_type == RTM_NEWROUTE) {
            take_route(h, every_row, rows);
        }
    }
    return RouteDumpStep::more;
}

namespace {

bool read_routes(bool every_row, std::vector<Ipv4Route>* rows) {
    rows->clear();
    NetlinkSocket sock;
    if (sock.fd < 0) {
        return false;
    }
    // Strict checking makes the kernel honour the table filter, so the dump
    // holds the main table alone, as a routing-table read on other hosts does.
    const int one = 1;
    setsockopt(sock.fd, SOL_NETLINK, NETLINK_GET_STRICT_CHK, &one, sizeof one);

    DumpRequest req{};
    req.header.nlmsg_len = sizeof req;
    req.header.nlmsg_type = RTM_GETROUTE;
    req.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.header.nlmsg_seq = 1;
    req.route.rtm_family = AF_INET;
    req.route.rtm_table = RT_TABLE_MAIN;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(sock.fd, &req, sizeof req, 0, reinterpret_cast<const sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof req)) {
        return false;
    }

    alignas(nlmsghdr) std::uint8_t buffer[32768];
    for (;;) {
        const ssize_t n = recv(sock.fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            rows->clear();
            return false;
        }
        switch (read_route_dump_part(buffer, static_cast<std::size_t>(n), req.header.nlmsg_seq,
                                     rows, every_row)) {
            case RouteDumpStep::more:
                break;
            case RouteDumpStep::done:
                return true;
            case RouteDumpStep::failed:
                rows->clear();
                return false;
        }
    }
}

}  // namespace

bool read_ipv4_routes(std::vector<Ipv4Route>* rows) {
    return read_routes(false, rows);
}

bool read_every_ipv4_route(std::vector<Ipv4Route>* rows) {
    return read_routes(true, rows);
}

}  // namespace tarn
