// The routing table's reading of a netlink dump, on any bytes the kernel
// could send: every message is read inside its own length, and a row comes
// only from a route message of the dump asked for.

#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "platform/linux/route_dump.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The receive buffer is aligned for a netlink header, and exactly as long
    // as what arrived, so a read past a message shows.
    std::vector<std::uint8_t> buffer(data, data + size);
    constexpr std::uint32_t kSequence = 1;
    std::vector<tarn::Ipv4Route> rows;
    const tarn::RouteDumpStep step =
        tarn::read_route_dump_part(buffer.data(), buffer.size(), kSequence, &rows);

    // No more rows than route messages of the dump before its end.
    std::size_t routes = 0;
    for (std::size_t at = 0; size - at >= sizeof(nlmsghdr);) {
        nlmsghdr h;
        std::memcpy(&h, buffer.data() + at, sizeof h);
        if (h.nlmsg_len < sizeof h || h.nlmsg_len > size - at) {
            break;
        }
        at += std::min<std::size_t>(NLMSG_ALIGN(h.nlmsg_len), size - at);
        if (h.nlmsg_seq != kSequence) {
            continue;
        }
        if (h.nlmsg_type == NLMSG_DONE || h.nlmsg_type == NLMSG_ERROR) {
            break;
        }
        routes += h.nlmsg_type == RTM_NEWROUTE ? 1 : 0;
    }
    FUZZ_CHECK(rows.size() <= routes);
    FUZZ_CHECK(step == tarn::RouteDumpStep::more || step == tarn::RouteDumpStep::done ||
               step == tarn::RouteDumpStep::failed);
    return 0;
}
