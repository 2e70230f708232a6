#pragma once
// IPv4 packets as the server sees them between a client's tunnel and its own
// TUN: the header checks a client's packet must pass, and the rewriting of
// one address (the client's own 10.0.0.2 against its pool address) with every
// checksum that covers it updated in place, never recomputed over the data.
//
// Addresses are in host byte order; the packet bytes are as on the wire.
// Every function here is pure: no state, no system call.

#include <cstddef>
#include <cstdint>

namespace tarn {

// What every client calls itself inside its tunnel, and the server's end.
inline constexpr std::uint32_t kClientTunnelAddress = 0x0A000002;  // 10.0.0.2
inline constexpr std::uint32_t kServerTunnelAddress = 0x0A000001;  // 10.0.0.1
inline constexpr std::uint8_t kTunnelPrefixLength = 24;

enum class HeaderFault : std::uint8_t {
    none,
    truncated,        // shorter than a minimal header
    version,          // not 4
    header_length,    // IHL below 5 or past the datagram
    total_length,     // total length other than the datagram's own size
    header_checksum,  // the header's checksum does not add up
    tiny_fragment,    // TCP cut so that its checksum is not in the first fragment
};

// Checks the header of one whole packet of `size` bytes. A TCP fragment at
// offset 8 bytes, or a first one shorter than a TCP header, is refused: the
// checksum would lie outside the first fragment, where no update can reach it
// without reassembly, and no sender that means well cuts TCP so fine.
HeaderFault check_ipv4_header(const std::uint8_t* packet, std::size_t size);

// The header's addresses; the packet must have passed the checks.
std::uint32_t ipv4_source(const std::uint8_t* packet);
std::uint32_t ipv4_destination(const std::uint8_t* packet);

// From a client: the source becomes `to`. In an ICMP error the client's
// address also stands as the destination of the packet it quotes, and is
// rewritten there too, so the far end can match the error to its flow.
void map_source(std::uint8_t* packet, std::size_t size, std::uint32_t to);
// To a client: the destination becomes `to`, and in an ICMP error the quoted
// packet's source likewise.
void map_destination(std::uint8_t* packet, std::size_t size, std::uint32_t to);

// The one's-complement checksum over `size` bytes (an odd last byte padded
// with zero), folded and complemented as it is written into a header.
std::uint16_t internet_checksum(const std::uint8_t* data, std::size_t size,
                                std::uint32_t initial = 0);

// Updates a checksum for one 32-bit word of the data changing from `before`
// to `after` (the incremental rule that leaves the rest of the data unread).
std::uint16_t checksum_adjust32(std::uint16_t checksum, std::uint32_t before, std::uint32_t after);

}  // namespace tarn
