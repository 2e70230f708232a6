#pragma once
// The reading of an rtnetlink route dump, apart from the socket that brings
// it: the kernel's bytes are outside input like any other, so the step that
// turns them into rows is a function of the bytes alone.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/route_table.h"

namespace tarn {

enum class RouteDumpStep {
    more,    // every message read; the dump goes on in the next receive
    done,    // the dump's end was reached
    failed,  // the kernel answered with an error
};

// Reads one received buffer of netlink messages (`data` aligned as a netlink
// header), appending a row for each IPv4 route of the main table that belongs
// to the dump `sequence`. Messages of other dumps are passed over; a message
// that claims more bytes than it has ends the buffer. Without `every_row`,
// rows through a link that is down are left out, as read_ipv4_routes does.
RouteDumpStep read_route_dump_part(const std::uint8_t* data, std::size_t size,
                                   std::uint32_t sequence, std::vector<Ipv4Route>* rows,
                                   bool every_row = false);

}  // namespace tarn
