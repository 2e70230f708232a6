#pragma once
// The host's IPv4 routing table, read the way the default gateway discovery
// needs it: every row of the main table, in the host's own order.

#include <cstdint>
#include <vector>

namespace tarn {

// One route. Addresses in network byte order.
struct Ipv4Route {
    std::uint32_t destination = 0;
    std::uint8_t prefix_length = 0;
    // 0.0.0.0 for a route without a gateway (on-link).
    std::uint32_t next_hop = 0;
};

// Replaces `rows` with the main IPv4 routing table, unsorted. False when the
// table cannot be read; `rows` is then empty.
bool read_ipv4_routes(std::vector<Ipv4Route>* rows);

}  // namespace tarn
