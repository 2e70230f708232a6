#pragma once
// Whole IPv4/UDP packets for the server's tests and benchmarks, built from
// scratch so their checksums are the reference the server's mapping must
// keep.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "server/ipv4_packet.h"

namespace tarn::testing {

// `size` bytes (at least 28) from `src` to `dst` (host byte order), UDP from
// port 40000 to `dst_port`, the payload 0x5A bytes, the header checksum
// right. The UDP checksum is computed when `udp_checksum` is set, else 0
// (none), for tests that look only at addresses.
inline std::vector<std::uint8_t> udp_packet(std::uint32_t src, std::uint32_t dst, std::size_t size,
                                            std::uint16_t dst_port = 53,
                                            bool udp_checksum = false) {
    std::vector<std::uint8_t> p(size, 0x5A);
    p[0] = 0x45;
    p[1] = 0;
    p[2] = static_cast<std::uint8_t>(size >> 8);
    p[3] = static_cast<std::uint8_t>(size);
    p[6] = 0x40;
    p[7] = 0;
    p[8] = 64;
    p[9] = 17;
    p[10] = p[11] = 0;
    for (int i = 0; i < 4; ++i) {
        p[12 + i] = static_cast<std::uint8_t>(src >> (24 - 8 * i));
        p[16 + i] = static_cast<std::uint8_t>(dst >> (24 - 8 * i));
    }
    const std::uint16_t sum = internet_checksum(p.data(), 20);
    p[10] = static_cast<std::uint8_t>(sum >> 8);
    p[11] = static_cast<std::uint8_t>(sum);
    p[20] = 0x9C;
    p[21] = 0x40;
    p[22] = static_cast<std::uint8_t>(dst_port >> 8);
    p[23] = static_cast<std::uint8_t>(dst_port);
    p[24] = static_cast<std::uint8_t>((size - 20) >> 8);
    p[25] = static_cast<std::uint8_t>(size - 20);
    p[26] = p[27] = 0;
    if (udp_checksum) {
        // Over the pseudo-header (addresses, protocol, length) and the segment.
        std::vector<std::uint8_t> pseudo(12 + size - 20, 0);
        std::copy(p.begin() + 12, p.begin() + 20, pseudo.begin());
        pseudo[9] = 17;
        pseudo[10] = p[24];
        pseudo[11] = p[25];
        std::copy(p.begin() + 20, p.end(), pseudo.begin() + 12);
        const std::uint16_t udp = internet_checksum(pseudo.data(), pseudo.size());
        p[26] = static_cast<std::uint8_t>(udp >> 8);
        p[27] = static_cast<std::uint8_t>(udp);
    }
    return p;
}

}  // namespace tarn::testing
