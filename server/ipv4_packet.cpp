#include "server/ipv4_packet.h"

namespace tarn {

namespace {

constexpr std::uint8_t kIcmp = 1;
constexpr std::uint8_t kTcp = 6;
constexpr std::uint8_t kUdp = 17;
constexpr std::size_t kMinHeader = 20;
constexpr std::size_t kSourceOffset = 12;
constexpr std::size_t kDestinationOffset = 16;
constexpr std::size_t kHeaderChecksumOffset = 10;
constexpr std::size_t kTcpChecksumOffset = 16;
constexpr std::size_t kUdpChecksumOffset = 6;
constexpr std::size_t kIcmpHeader = 8;

std::uint16_t read16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
void write16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}
std::uint32_t read32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           p[3];
}
void write32(std::uint8_t* p, std::uint32_t v) {
    write16(p, static_cast<std::uint16_t>(v >> 16));
    write16(p + 2, static_cast<std::uint16_t>(v));
}

std::uint32_t fold(std::uint32_t sum) {
    while ((sum >> 16) != 0) {
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return sum;
}

// One 16-bit word of covered data changes from `before` to `after`.
std::uint16_t checksum_adjust16(std::uint16_t checksum, std::uint16_t before, std::uint16_t after) {
    const std::uint32_t sum = std::uint32_t{static_cast<std::uint16_t>(~checksum)} +
                              static_cast<std::uint16_t>(~before) + after;
    return static_cast<std::uint16_t>(~fold(sum));
}

std::size_t header_length(const std::uint8_t* packet) {
    return std::size_t{packet[0] & 0x0Fu} * 4;
}
bool first_fragment(const std::uint8_t* packet) {
    return (read16(packet + 6) & 0x1FFF) == 0;
}

// A transport checksum at `field` covering the pseudo-header's address going
// from `before` to `after`. A UDP checksum of 0 means "none" and stays so; a
// computed 0 is sent as all ones. `enclosing`, when given, is a checksum that
// also covers the field (an ICMP error quoting the packet).
void adjust_transport(std::uint8_t* field, bool udp, std::uint32_t before, std::uint32_t after,
                      std::uint8_t* enclosing) {
    const std::uint16_t old_sum = read16(field);
    if (udp && old_sum == 0) {
        return;
    }
    std::uint16_t new_sum = checksum_adjust32(old_sum, before, after);
    if (udp && new_sum == 0) {
        new_sum = 0xFFFF;
    }
    write16(field, new_sum);
    if (enclosing != nullptr) {
        write16(enclosing, checksum_adjust16(read16(enclosing), old_sum, new_sum));
    }
}

// The checksum field of the transport header at `l4` (with `available`
// bytes of it in this packet), or null when the protocol has none that
// covers addresses or the field lies outside the bytes at hand.
std::uint8_t* transport_checksum(std::uint8_t protocol, std::uint8_t* l4, std::size_t available) {
    if (protocol == kTcp && available >= kTcpChecksumOffset + 2) {
        return l4 + kTcpChecksumOffset;
    }
    if (protocol == kUdp && available >= kUdpChecksumOffset + 2) {
        return l4 + kUdpChecksumOffset;
    }
    return nullptr;
}

bool is_icmp_error(std::uint8_t type) {
    // Destination unreachable, source quench, redirect, time exceeded,
    // parameter problem: the ones that quote the offending packet.
    return type == 3 || type == 4 || type == 5 || type == 11 || type == 12;
}

// Rewrites the address at `offset` (source or destination) of the packet,
// its header checksum and its transport checksum; then, for an ICMP error,
// the quoted packet's address at `quoted_offset`.
void map_address(std::uint8_t* packet, std::size_t size, std::size_t offset,
                 std::size_t quoted_offset, std::uint32_t to) {
    const std::uint32_t before = read32(packet + offset);
    if (before == to) {
        return;
    }
    write32(packet + offset, to);
    write16(packet + kHeaderChecksumOffset,
            checksum_adjust32(read16(packet + kHeaderChecksumOffset), before, to));
    if (!first_fragment(packet)) {
        return;
    }
    const std::size_t ihl = header_length(packet);
    std::uint8_t* l4 = packet + ihl;
    const std::size_t available = size - ihl;
    const std::uint8_t protocol = packet[9];
    if (std::uint8_t* field = transport_checksum(protocol, l4, available); field != nullptr) {
        adjust_transport(field, protocol == kUdp, before, to, nullptr);
        return;
    }
    if (protocol != kIcmp || available < kIcmpHeader + kMinHeader || !is_icmp_error(l4[0])) {
        return;
    }
    std::uint8_t* icmp_sum = l4 + 2;
    std::uint8_t* quoted = l4 + kIcmpHeader;
    const std::size_t quoted_available = available - kIcmpHeader;
    const std::size_t quoted_ihl = header_length(quoted);
    if ((quoted[0] >> 4) != 4 || quoted_ihl < kMinHeader || quoted_ihl > quoted_available ||
        read32(quoted + quoted_offset) != before) {
        return;
    }
    write32(quoted + quoted_offset, to);
    write16(icmp_sum, checksum_adjust32(read16(icmp_sum), before, to));
    const std::uint16_t old_quoted_sum = read16(quoted + kHeaderChecksumOffset);
    const std::uint16_t new_quoted_sum = checksum_adjust32(old_quoted_sum, before, to);
    write16(quoted + kHeaderChecksumOffset, new_quoted_sum);
    write16(icmp_sum, checksum_adjust16(read16(icmp_sum), old_quoted_sum, new_quoted_sum));
    if (!first_fragment(quoted)) {
        return;
    }
    const std::uint8_t quoted_protocol = quoted[9];
    if (std::uint8_t* field =
            transport_checksum(quoted_protocol, quoted + quoted_ihl, quoted_available - quoted_ihl);
        field != nullptr) {
        adjust_transport(field, quoted_protocol == kUdp, before, to, icmp_sum);
    }
}

}  // namespace

std::uint16_t internet_checksum(const std::uint8_t* data, std::size_t size, std::uint32_t initial) {
    std::uint64_t sum = initial;
    std::size_t i = 0;
    for (; i + 1 < size; i += 2) {
        sum += read16(data + i);
    }
    if (i < size) {
        sum += std::uint32_t{data[i]} << 8;
    }
    while ((sum >> 16) != 0) {
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return static_cast<std::uint16_t>(~sum);
}

std::uint16_t checksum_adjust32(std::uint16_t checksum, std::uint32_t before, std::uint32_t after) {
    const std::uint32_t sum = std::uint32_t{static_cast<std::uint16_t>(~checksum)} +
                              static_cast<std::uint16_t>(~(before >> 16)) +
                              static_cast<std::uint16_t>(~before) + (after >> 16) +
                              (after & 0xFFFF);
    return static_cast<std::uint16_t>(~fold(sum));
}

HeaderFault check_ipv4_header(const std::uint8_t* packet, std::size_t size) {
    if (packet == nullptr || size < kMinHeader) {
        return HeaderFault::truncated;
    }
    if ((packet[0] >> 4) != 4) {
        return HeaderFault::version;
    }
    const std::size_t ihl = header_length(packet);
    if (ihl < kMinHeader || ihl > size) {
        return HeaderFault::header_length;
    }
    // Exactly the datagram: what a tunnel carries is one whole packet, and
    // metering counts what the header says it is.
    if (read16(packet + 2) != size) {
        return HeaderFault::total_length;
    }
    if (internet_checksum(packet, ihl) != 0) {
        return HeaderFault::header_checksum;
    }
    if (packet[9] == kTcp) {
        const std::uint16_t fragment = read16(packet + 6);
        const std::uint16_t offset = fragment & 0x1FFF;
        const bool more = (fragment & 0x2000) != 0;
        if (offset == 1 || (offset == 0 && more && size - ihl < kTcpChecksumOffset + 2)) {
            return HeaderFault::tiny_fragment;
        }
    }
    return HeaderFault::none;
}

std::uint32_t ipv4_source(const std::uint8_t* packet) {
    return read32(packet + kSourceOffset);
}
std::uint32_t ipv4_destination(const std::uint8_t* packet) {
    return read32(packet + kDestinationOffset);
}

void map_source(std::uint8_t* packet, std::size_t size, std::uint32_t to) {
    map_address(packet, size, kSourceOffset, kDestinationOffset, to);
}
void map_destination(std::uint8_t* packet, std::size_t size, std::uint32_t to) {
    map_address(packet, size, kDestinationOffset, kSourceOffset, to);
}

}  // namespace tarn
