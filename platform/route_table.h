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
    // For a route without a gateway (on-link), the interface's own primary
    // address, as Windows shows it; never 0.0.0.0.
    std::uint32_t next_hop = 0;
};

// Replaces `rows` with the main IPv4 routing table, unsorted. Routes through
// a link without carrier, and on-link routes of an interface without an IPv4
// address, are left out. False when the table cannot be read; `rows` is then
// empty.
bool read_ipv4_routes(std::vector<Ipv4Route>* rows);

// The same, with every row of the main table, those left out above included
// (an on-link row of an interface without an address has next hop 0.0.0.0):
// what removing routes by destination needs.
bool read_every_ipv4_route(std::vector<Ipv4Route>* rows);

}  // namespace tarn
