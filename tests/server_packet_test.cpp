// The server's packet rewriting against packets built from scratch: for every
// kind a client or the internet sends, mapping an address with incremental
// checksum updates must give exactly the bytes of the same packet built with
// the other address and every checksum computed over the whole data. And the
// header checks, case by case.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "server/ipv4_packet.h"

namespace tarn {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kIcmp = 1;
constexpr std::uint8_t kTcp = 6;
constexpr std::uint8_t kUdp = 17;
constexpr std::uint32_t kPool = 0x0A090007;      // 10.9.0.7
constexpr std::uint32_t kInternet = 0xCB007102;  // 203.0.113.2

void put16(Bytes& b, std::size_t at, std::uint32_t v) {
    b[at] = static_cast<std::uint8_t>(v >> 8);
    b[at + 1] = static_cast<std::uint8_t>(v);
}
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
    put16(b, at, v >> 16);
    put16(b, at + 2, v & 0xFFFF);
}

Bytes pattern(std::size_t n, std::uint8_t seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) {
        b[i] = static_cast<std::uint8_t>(seed + i * 37);
    }
    return b;
}

// The transport checksum over the pseudo-header and the whole segment.
std::uint16_t transport_sum(std::uint32_t src, std::uint32_t dst, std::uint8_t protocol,
                            const Bytes& segment) {
    Bytes pseudo(12, 0);
    put32(pseudo, 0, src);
    put32(pseudo, 4, dst);
    pseudo[9] = protocol;
    put16(pseudo, 10, static_cast<std::uint32_t>(segment.size()));
    pseudo.insert(pseudo.end(), segment.begin(), segment.end());
    return internet_checksum(pseudo.data(), pseudo.size());
}

struct Spec {
    std::uint32_t src = 0;
    std::uint32_t dst = 0;
    std::uint8_t protocol = kUdp;
    Bytes payload;
    std::size_t options = 0;   // bytes of IP options (multiple of 4)
    bool udp_checksum = true;  // false: UDP's "no checksum" 0
};

// A whole IPv4 packet, every checksum computed over all of its data.
Bytes build(const Spec& s);

// The transport segment of a spec, its checksum filled in.
Bytes segment(const Spec& s) {
    Bytes seg;
    if (s.protocol == kUdp) {
        seg.assign(8, 0);
        put16(seg, 0, 40000);
        put16(seg, 2, 53);
        put16(seg, 4, static_cast<std::uint32_t>(8 + s.payload.size()));
        seg.insert(seg.end(), s.payload.begin(), s.payload.end());
        if (s.udp_checksum) {
            std::uint16_t sum = transport_sum(s.src, s.dst, kUdp, seg);
            put16(seg, 6, sum == 0 ? 0xFFFF : sum);
        }
    } else if (s.protocol == kTcp) {
        seg.assign(20, 0);
        put16(seg, 0, 40001);
        put16(seg, 2, 443);
        put32(seg, 4, 0x01020304);
        seg[12] = 0x50;
        seg[13] = 0x18;
        put16(seg, 14, 65535);
        seg.insert(seg.end(), s.payload.begin(), s.payload.end());
        put16(seg, 16, transport_sum(s.src, s.dst, kTcp, seg));
    } else {
        // ICMP: the payload is the whole message; its checksum (bytes 2
        // and 3) covers the message alone.
        seg = s.payload;
        put16(seg, 2, 0);
        put16(seg, 2, internet_checksum(seg.data(), seg.size()));
    }
    return seg;
}

Bytes header(std::uint32_t src, std::uint32_t dst, std::uint8_t protocol, std::size_t options,
             std::size_t body, std::uint16_t fragment_field) {
    const std::size_t ihl = 20 + options;
    Bytes h(ihl, 0);
    h[0] = static_cast<std::uint8_t>(0x40 | (ihl / 4));
    put16(h, 2, static_cast<std::uint32_t>(ihl + body));
    put16(h, 4, 0x1234);
    put16(h, 6, fragment_field);
    h[8] = 64;
    h[9] = protocol;
    put32(h, 12, src);
    put32(h, 16, dst);
    for (std::size_t i = 20; i < ihl; ++i) {
        h[i] = 1;  // no-operation options
    }
    put16(h, 10, internet_checksum(h.data(), h.size()));
    return h;
}

Bytes build(const Spec& s) {
    const Bytes seg = segment(s);
    Bytes p = header(s.src, s.dst, s.protocol, s.options, seg.size(), 0);
    p.insert(p.end(), seg.begin(), seg.end());
    return p;
}

// An ICMP destination unreachable (type 3) quoting the first `quoted` bytes of
// `inner`.
Bytes icmp_error(std::uint32_t src, std::uint32_t dst, const Bytes& inner, std::size_t quoted) {
    Bytes message = {3, 3, 0, 0, 0, 0, 0, 0};
    message.insert(message.end(), inner.begin(),
                   inner.begin() + static_cast<std::ptrdiff_t>(std::min(quoted, inner.size())));
    put16(message, 2, internet_checksum(message.data(), message.size()));
    Bytes p = header(src, dst, kIcmp, 0, message.size(), 0);
    p.insert(p.end(), message.begin(), message.end());
    return p;
}

// `whole` cut into fragments of `chunk` payload bytes (a multiple of 8), each
// with its own header and header checksum.
std::vector<Bytes> fragments(const Bytes& whole, std::size_t chunk) {
    std::vector<Bytes> out;
    const std::size_t ihl = std::size_t{whole[0] & 0x0Fu} * 4;
    const std::uint32_t src = (std::uint32_t{whole[12]} << 24) | (std::uint32_t{whole[13]} << 16) |
                              (std::uint32_t{whole[14]} << 8) | whole[15];
    const std::uint32_t dst = (std::uint32_t{whole[16]} << 24) | (std::uint32_t{whole[17]} << 16) |
                              (std::uint32_t{whole[18]} << 8) | whole[19];
    for (std::size_t at = ihl; at < whole.size(); at += chunk) {
        const std::size_t n = std::min(chunk, whole.size() - at);
        const bool more = at + n < whole.size();
        const auto field = static_cast<std::uint16_t>((more ? 0x2000 : 0) | ((at - ihl) / 8));
        Bytes f = header(src, dst, whole[9], ihl - 20, n, field);
        f.insert(f.end(), whole.begin() + static_cast<std::ptrdiff_t>(at),
                 whole.begin() + static_cast<std::ptrdiff_t>(at + n));
        out.push_back(f);
    }
    return out;
}

struct Case {
    std::string name;
    // The packet as it crosses with the first address and with the second.
    std::vector<Bytes> before;
    std::vector<Bytes> after;
    bool toward_client;  // map_destination; otherwise map_source
    std::uint32_t to;
};

// A UDP payload whose checksum, with the client's pool address as source,
// comes out as 0 before the all-ones rule: the case a careless incremental
// update writes as 0, "no checksum".
Bytes payload_for_zero_udp_sum() {
    Bytes payload = pattern(10, 3);
    for (std::uint32_t v = 0; v < 0x10000; ++v) {
        put16(payload, 8, v);
        Spec s{kPool, kInternet, kUdp, payload};
        Bytes seg = segment(s);
        put16(seg, 6, 0);
        if (transport_sum(kPool, kInternet, kUdp, seg) == 0) {
            return payload;
        }
    }
    ADD_FAILURE() << "no payload gives a zero UDP checksum";
    return payload;
}

std::vector<Case> cases() {
    const std::uint32_t me = kClientTunnelAddress;
    std::vector<Case> c;
    auto both_ways = [&](const std::string& name, Spec from_client) {
        Spec mapped = from_client;
        mapped.src = kPool;
        c.push_back(
            {name + " from the client", {build(from_client)}, {build(mapped)}, false, kPool});
        Spec reply = from_client;
        std::swap(reply.src, reply.dst);
        reply.dst = kPool;
        Spec delivered = reply;
        delivered.dst = me;
        c.push_back({name + " to the client", {build(reply)}, {build(delivered)}, true, me});
    };
    both_ways("TCP, odd payload", {me, kInternet, kTcp, pattern(1001, 1)});
    both_ways("TCP, no payload", {me, kInternet, kTcp, {}});
    both_ways("TCP with IP options", {me, kInternet, kTcp, pattern(64, 2), 8});
    both_ways("UDP", {me, kInternet, kUdp, pattern(1372, 4)});
    both_ways("UDP without checksum", {me, kInternet, kUdp, pattern(40, 5), 0, false});
    both_ways("ICMP echo", {me, kInternet, kIcmp, {8, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}});
    {
        Spec client{me, kInternet, kUdp, payload_for_zero_udp_sum()};
        Spec mapped = client;
        mapped.src = kPool;
        c.push_back(
            {"UDP whose new checksum is zero", {build(client)}, {build(mapped)}, false, kPool});
    }
    // ICMP errors quote the packet that caused them; its copy of the
    // client's address must follow the outer one.
    for (const auto& [protocol, quoted] : std::vector<std::pair<std::uint8_t, std::size_t>>{
             {kUdp, 28}, {kUdp, 200}, {kTcp, 48}, {kTcp, 28}}) {
        const std::string what = std::string(protocol == kUdp ? "UDP" : "TCP") + ", " +
                                 std::to_string(quoted) + " bytes quoted";
        // The internet answers a client's packet with an error.
        const Bytes sent_mapped = build({kPool, kInternet, protocol, pattern(300, 6)});
        const Bytes sent_original = build({me, kInternet, protocol, pattern(300, 6)});
        c.push_back({"ICMP error about " + what + " to the client",
                     {icmp_error(kInternet, kPool, sent_mapped, quoted)},
                     {icmp_error(kInternet, me, sent_original, quoted)},
                     true,
                     me});
        // The client answers the internet's packet with an error.
        const Bytes received_original = build({kInternet, me, protocol, pattern(300, 7)});
        const Bytes received_mapped = build({kInternet, kPool, protocol, pattern(300, 7)});
        c.push_back({"ICMP error about " + what + " from the client",
                     {icmp_error(me, kInternet, received_original, quoted)},
                     {icmp_error(kPool, kInternet, received_mapped, quoted)},
                     false,
                     kPool});
    }
    // Fragments: the first carries the transport checksum that covers the
    // whole datagram; the others carry no transport header at all.
    // UDP's checksum sits in its first 8 bytes, so even the smallest first
    // fragment holds it; TCP's needs a first fragment of 24 bytes or more.
    for (const auto& [protocol, chunk] : std::vector<std::pair<std::uint8_t, std::size_t>>{
             {kUdp, 1480}, {kUdp, 8}, {kTcp, 1480}, {kTcp, 24}}) {
        const std::string what = std::string(protocol == kUdp ? "UDP" : "TCP") +
                                 " in fragments of " + std::to_string(chunk);
        const Bytes from_client = build({me, kInternet, protocol, pattern(2999, 8)});
        const Bytes mapped = build({kPool, kInternet, protocol, pattern(2999, 8)});
        c.push_back({what + " from the client", fragments(from_client, chunk),
                     fragments(mapped, chunk), false, kPool});
        const Bytes reply = build({kInternet, kPool, protocol, pattern(2999, 9)});
        const Bytes delivered = build({kInternet, me, protocol, pattern(2999, 9)});
        c.push_back({what + " to the client", fragments(reply, chunk), fragments(delivered, chunk),
                     true, me});
    }
    return c;
}

TEST(ServerPacket, MappingAnAddressGivesThePacketBuiltWithIt) {
    for (const Case& k : cases()) {
        ASSERT_EQ(k.before.size(), k.after.size()) << k.name;
        for (std::size_t i = 0; i < k.before.size(); ++i) {
            Bytes p = k.before[i];
            ASSERT_EQ(check_ipv4_header(p.data(), p.size()), HeaderFault::none) << k.name;
            if (k.toward_client) {
                map_destination(p.data(), p.size(), k.to);
            } else {
                map_source(p.data(), p.size(), k.to);
            }
            EXPECT_EQ(p, k.after[i]) << k.name << ", packet " << i;
        }
    }
}

TEST(ServerPacket, IncrementalUpdateAgreesWithRecomputationForEveryWord) {
    // The rule itself, over a spread of checksums and address pairs.
    Bytes data = pattern(64, 11);
    for (std::uint32_t step = 0; step < 2000; ++step) {
        const std::uint32_t before = 0x0A000002u * (step + 1) + step * 7919u;
        const std::uint32_t after = ~before ^ (step * 104729u);
        put32(data, 20, before);
        const std::uint16_t old_sum = internet_checksum(data.data(), data.size());
        put32(data, 20, after);
        const std::uint16_t fresh = internet_checksum(data.data(), data.size());
        const std::uint16_t updated = checksum_adjust32(old_sum, before, after);
        // One's complement has two zeros; a checksum field never holds the
        // all-ones one unless every covered word is zero.
        EXPECT_EQ(updated, fresh) << step;
    }
}

TEST(ServerPacket, HeaderChecksCatchEachFault) {
    const Bytes good = build({kClientTunnelAddress, kInternet, kUdp, pattern(100, 1)});
    struct Fault {
        const char* name;
        Bytes packet;
        HeaderFault expected;
    };
    auto changed = [&](auto change) {
        Bytes p = good;
        change(p);
        return p;
    };
    auto rechecksummed = [&](auto change) {
        Bytes p = changed(change);
        put16(p, 10, 0);
        put16(p, 10, internet_checksum(p.data(), std::size_t{p[0] & 0x0Fu} * 4));
        return p;
    };
    const std::vector<Fault> faults = {
        {"whole and sound", good, HeaderFault::none},
        {"with options", build({kClientTunnelAddress, kInternet, kTcp, {}, 40}), HeaderFault::none},
        {"empty", {}, HeaderFault::truncated},
        {"19 bytes", Bytes(good.begin(), good.begin() + 19), HeaderFault::truncated},
        {"version 6", rechecksummed([](Bytes& p) { p[0] = 0x65; }), HeaderFault::version},
        {"version 0", changed([](Bytes& p) { p[0] = 0x05; }), HeaderFault::version},
        {"JSON text", Bytes{'{', '"', 't', 'y', 'p', 'e', '"', ':', '1', '}',
                            ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '},
         HeaderFault::version},
        {"IHL 4", rechecksummed([](Bytes& p) { p[0] = 0x44; }), HeaderFault::header_length},
        {"IHL past the packet",
         Bytes{0x4F, 0, 0, 20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         HeaderFault::header_length},
        {"total length longer",
         rechecksummed([](Bytes& p) { put16(p, 2, static_cast<std::uint32_t>(p.size() + 1)); }),
         HeaderFault::total_length},
        {"total length shorter",
         rechecksummed([](Bytes& p) { put16(p, 2, static_cast<std::uint32_t>(p.size() - 1)); }),
         HeaderFault::total_length},
        {"trailing bytes", changed([](Bytes& p) { p.push_back(0); }), HeaderFault::total_length},
        {"header checksum off by one", changed([](Bytes& p) { p[11] ^= 1; }),
         HeaderFault::header_checksum},
        {"source changed without checksum", changed([](Bytes& p) { p[15] = 9; }),
         HeaderFault::header_checksum},
        {"TCP first fragment of 8 bytes",
         fragments(build({kClientTunnelAddress, kInternet, kTcp, pattern(100, 1)}), 8)[0],
         HeaderFault::tiny_fragment},
        {"TCP fragment at offset 8",
         fragments(build({kClientTunnelAddress, kInternet, kTcp, pattern(100, 1)}), 8)[1],
         HeaderFault::tiny_fragment},
        {"TCP fragment at offset 16",
         fragments(build({kClientTunnelAddress, kInternet, kTcp, pattern(100, 1)}), 8)[2],
         HeaderFault::none},
        {"UDP first fragment of 8 bytes",
         fragments(build({kClientTunnelAddress, kInternet, kUdp, pattern(100, 1)}), 8)[0],
         HeaderFault::none},
    };
    for (const Fault& f : faults) {
        EXPECT_EQ(check_ipv4_header(f.packet.data(), f.packet.size()), f.expected) << f.name;
    }
}

TEST(ServerPacket, ShortOrForeignIcmpQuotesAreLeftAlone) {
    // A quote too short to hold a header, or quoting another address, is
    // not the client's packet: only the outer header changes.
    const Bytes inner = build({kInternet, 0x0A000099, kUdp, pattern(40, 1)});
    for (std::size_t quoted : {std::size_t{0}, std::size_t{12}, inner.size()}) {
        Bytes p = icmp_error(kClientTunnelAddress, kInternet, inner, quoted);
        Bytes expected = p;
        map_source(p.data(), p.size(), kPool);
        put32(expected, 12, kPool);
        put16(expected, 10, 0);
        put16(expected, 10, internet_checksum(expected.data(), 20));
        EXPECT_EQ(p, expected) << quoted;
    }
}

}  // namespace
}  // namespace tarn
