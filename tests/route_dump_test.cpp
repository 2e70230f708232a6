// The reading of a route dump, on messages made here: what the kernel sends
// for real routes, and the malformed buffers the fuzzer found, each in a
// buffer exactly as long as what arrived so that a read past it shows under
// AddressSanitizer.

#include "platform/linux/route_dump.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cstring>
#include <string>
#include <vector>

namespace tarn {
namespace {

// Every message built here carries this number, and every read asks for it; a message with any
// other number, such as kSequence + 1 below, belongs to another dump.
constexpr std::uint32_t kSequence = 1;

// Returns the address in network byte order, as in_addr holds it, so it compares directly with the
// fields of Ipv4Route; it is only given literal dotted addresses.
std::uint32_t addr(const char* text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

// Appends n bytes and then zero-pads the buffer to the next netlink alignment, a multiple of 4; an
// 18-byte buffer would grow to 20, while the 16-byte header and the 12-byte rtmsg need no padding.
void put(std::vector<std::uint8_t>& out, const void* p, std::size_t n) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    out.insert(out.end(), b, b + n);
    out.resize(NLMSG_ALIGN(out.size()));
}

// Writes a 4-byte attribute: RTA_LENGTH(4) is the 4-byte rtattr header plus the value, 8 in all,
// so it stays aligned without padding.
void put_attr(std::vector<std::uint8_t>& out, std::uint16_t type, std::uint32_t value) {
    rtattr a{};
    a.rta_len = RTA_LENGTH(4);
    a.rta_type = type;
    out.insert(out.end(), reinterpret_cast<const std::uint8_t*>(&a),
               reinterpret_cast<const std::uint8_t*>(&a) + sizeof a);
    out.insert(out.end(), reinterpret_cast<const std::uint8_t*>(&value),
               reinterpret_cast<const std::uint8_t*>(&value) + 4);
}

// Describes one IPv4 route message; each null pointer leaves its attribute out, so {RT_TABLE_MAIN,
// 0, nullptr, gateway, nullptr} is a default route through that gateway.
struct Route {
    std::uint8_t table = RT_TABLE_MAIN;
    std::uint8_t dst_len = 0;
    const char* dst = nullptr;
    const char* gateway = nullptr;
    const char* multipath_gateway = nullptr;
};

// The body is built first so that nlmsg_len can count it; a route with only a gateway has a
// 12-byte rtmsg and an 8-byte attribute, giving nlmsg_len = 16 + 20 = 36.
void put_route(std::vector<std::uint8_t>& out, const Route& r) {
    std::vector<std::uint8_t> body;
    rtmsg rt{};
    rt.rtm_family = AF_INET;
    rt.rtm_table = r.table;
    rt.rtm_dst_len = r.dst_len;
    put(body, &rt, sizeof rt);
    if (r.dst != nullptr) {
        put_attr(body, RTA_DST, addr(r.dst));
    }
    if (r.gateway != nullptr) {
        put_attr(body, RTA_GATEWAY, addr(r.gateway));
    }
    if (r.multipath_gateway != nullptr) {
        // Room for the rtnexthop is reserved first and the gateway attribute follows it; the
        // rtnexthop is copied in once its length is known, 8 + 8 = 16 here.
        std::vector<std::uint8_t> hop(sizeof(rtnexthop));
        put_attr(hop, RTA_GATEWAY, addr(r.multipath_gateway));
        rtnexthop nh{};
        nh.rtnh_len = static_cast<unsigned short>(hop.size());
        std::memcpy(hop.data(), &nh, sizeof nh);
        rtattr a{};
        // RTA_LENGTH(16) is 20, so the RTA_MULTIPATH header wraps the whole hop, and its gateway
        // is nested one level below the route's own attributes.
        a.rta_len = static_cast<unsigned short>(RTA_LENGTH(hop.size()));
        a.rta_type = RTA_MULTIPATH;
        put(body, &a, sizeof a);
        body.insert(body.end(), hop.begin(), hop.end());
    }
    nlmsghdr h{};
    h.nlmsg_len = static_cast<std::uint32_t>(NLMSG_HDRLEN + body.size());
    h.nlmsg_type = RTM_NEWROUTE;
    h.nlmsg_seq = kSequence;
    put(out, &h, sizeof h);
    out.insert(out.end(), body.begin(), body.end());
}

// Builds a 16-byte message with no body; with NLMSG_ERROR it carries no error code at all.
void put_header_only(std::vector<std::uint8_t>& out, std::uint16_t type, std::uint32_t sequence) {
    nlmsghdr h{};
    h.nlmsg_len = NLMSG_HDRLEN;
    h.nlmsg_type = type;
    h.nlmsg_seq = sequence;
    put(out, &h, sizeof h);
}

TEST(RouteDump, RowsComeFromTheMainTableInTheKernelsOrder) {
    std::vector<std::uint8_t> dump;
    put_route(dump, {RT_TABLE_LOCAL, 32, "127.0.0.1", nullptr, nullptr});
    put_route(dump, {RT_TABLE_MAIN, 0, nullptr, "192.168.1.1", nullptr});
    put_route(dump, {RT_TABLE_MAIN, 24, "10.1.2.0", nullptr, nullptr});
    put_route(dump, {RT_TABLE_MAIN, 16, "10.9.0.0", nullptr, "10.1.2.254"});
    put_header_only(dump, NLMSG_DONE, kSequence + 1);  // another dump's end: passed over

    // Every row as the kernel gave it; the host's reading leaves out the
    // on-link row, whose (absent) interface holds no address to stand in as
    // its next hop.
    std::vector<Ipv4Route> rows;
    // Without a matching NLMSG_DONE the part reports more, and the local-table row is dropped in
    // both readings.
    EXPECT_EQ(read_route_dump_part(dump.data(), dump.size(), kSequence, &rows, false),
              RouteDumpStep::more);
    EXPECT_EQ(rows.size(), 2u);
    rows.clear();
    EXPECT_EQ(read_route_dump_part(dump.data(), dump.size(), kSequence, &rows, true),
              RouteDumpStep::more);
    ASSERT_EQ(rows.size(), 3u);
    // The default route reads as destination 0 with its gateway as next hop, and rows[2] takes its
    // next hop from the nested multipath gateway.
    EXPECT_EQ(rows[0].destination, 0u);
    EXPECT_EQ(rows[0].next_hop, addr("192.168.1.1"));
    EXPECT_EQ(rows[1].destination, addr("10.1.2.0"));
    EXPECT_EQ(rows[1].prefix_length, 24);
    EXPECT_EQ(rows[1].next_hop, 0u);
    EXPECT_EQ(rows[2].next_hop, addr("10.1.2.254"));

    std::vector<std::uint8_t> end;
    put_header_only(end, NLMSG_DONE, kSequence);
    // The argument left out here takes its default; a matching NLMSG_DONE ends the dump.
    EXPECT_EQ(read_route_dump_part(end.data(), end.size(), kSequence, &rows), RouteDumpStep::done);
    std::vector<std::uint8_t> error;
    // A matching error message fails the dump, even one without an error code.
    put_header_only(error, NLMSG_ERROR, kSequence);
    EXPECT_EQ(read_route_dump_part(error.data(), error.size(), kSequence, &rows),
              RouteDumpStep::failed);
}

// Buffers no kernel sends, read without a byte outside them.
TEST(RouteDump, MalformedBuffersAreReadInsideTheirLength) {
    // Each buffer must give more and no rows: the reader neither fails nor makes a row from bytes
    // it cannot read whole.
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
    };
    std::vector<std::uint8_t> short_route;
    put_header_only(short_route, RTM_NEWROUTE, kSequence);
    std::vector<std::uint8_t> route_then_odd_end;
    put_route(route_then_odd_end, {RT_TABLE_MAIN, 0, nullptr, "192.168.1.1", nullptr});
    const std::vector<Case> cases = {
        // Found by the fuzzer: a last message of 18 bytes, whose aligned
        // length (20) is more than was left.
        {"unaligned last message",
         {0x12, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
          0xff, 0xff, 0x6e}},
        {"a route message of its header alone", short_route},
        {"a route message that claims more than it has",
         [&] {
             // Cutting 3 bytes off the 36-byte default-route message leaves 33, so its nlmsg_len
             // claims more than the buffer holds and the gateway attribute is cut short.
             auto b = route_then_odd_end;
             b.resize(b.size() - 3);
             return b;
         }()},
        {"fewer bytes than a header", {0x10, 0x00, 0x00}},
    };
    // The buffers are copied into vectors of exactly their size, so under AddressSanitizer any
    // read past the end stops the test.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Ipv4Route> rows;
        const RouteDumpStep step =
            read_route_dump_part(c.bytes.data(), c.bytes.size(), kSequence, &rows);
        EXPECT_EQ(step, RouteDumpStep::more);
        EXPECT_TRUE(rows.empty());
    }
}

}  // namespace
}  // namespace tarn
