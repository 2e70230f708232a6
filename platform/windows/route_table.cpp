// The routing table through IP Helper's GetIpForwardTable.
#include "platform/route_table.h"

// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
// clang-format on

#include <bit>

namespace tarn {

bool read_ipv4_routes(std::vector<Ipv4Route>* rows) {
    rows->clear();
    // The size first, then a zero-filled buffer of exactly that size, read
    // unsorted: the table's own order is what the gateway discovery walks.
    ULONG size = 0;
    DWORD result = GetIpForwardTable(nullptr, &size, FALSE);
    if (result == ERROR_NO_DATA) {
        return true;  // an empty table: no route at all
    }
    if (result != ERROR_INSUFFICIENT_BUFFER || size == 0) {
        return false;
    }
    std::vector<unsigned char> buffer(size, 0);
    auto* table = reinterpret_cast<MIB_IPFORWARDTABLE*>(buffer.data());
    result = GetIpForwardTable(table, &size, FALSE);
    if (result != NO_ERROR) {
        return false;
    }
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const MIB_IPFORWARDROW& row = table->table[i];
        Ipv4Route r;
        r.destination = row.dwForwardDest;
        r.prefix_length = static_cast<std::uint8_t>(std::popcount(row.dwForwardMask));
        r.next_hop = row.dwForwardNextHop;
        rows->push_back(r);
    }
    return true;
}

// Windows keeps no rows for a link without carrier in the table it shows,
// so there is nothing further to include.
bool read_every_ipv4_route(std::vector<Ipv4Route>* rows) {
    return read_ipv4_routes(rows);
}

}  // namespace tarn
