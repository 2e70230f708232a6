// The server's IPv4 header checks and its address mapping, on any packet.
// Input: one control byte (bit 0: map the destination, else the source;
// bit 1: set the total length to the packet's size; bit 2: make every
// checksum correct first; bit 3: map to the address the packet already has),
// four bytes of the address to map to, then the packet.
//
// Properties: the header check agrees with a reading of its own; a mapped
// packet holds the new address, differs from the original only in address
// and checksum fields, and every checksum that was correct before equals a
// full recomputation after (a UDP checksum of 0, "none", stays 0).

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "fuzz/ipv4_reference.h"
#include "server/ipv4_packet.h"

namespace {

using tarn::fuzzing::ChecksumField;
using tarn::fuzzing::get16;

tarn::HeaderFault expected_fault(const std::uint8_t* p, std::size_t size) {
    if (size < 20) {
        return tarn::HeaderFault::truncated;
    }
    if ((p[0] >> 4) != 4) {
        return tarn::HeaderFault::version;
    }
    const std::size_t ihl = std::size_t{p[0] & 0x0Fu} * 4;
    if (ihl < 20 || ihl > size) {
        return tarn::HeaderFault::header_length;
    }
    if (get16(p + 2) != size) {
        return tarn::HeaderFault::total_length;
    }
    if (tarn::fuzzing::finish(tarn::fuzzing::word_sum(p, ihl)) != 0) {
        return tarn::HeaderFault::header_checksum;
    }
    // TCP cut so fine that its checksum misses the first fragment.
    const std::uint16_t fragment = get16(p + 6);
    if (p[9] == 6 && ((fragment & 0x1FFF) == 1 ||
                      ((fragment & 0x1FFF) == 0 && (fragment & 0x2000) != 0 && size - ihl < 18))) {
        return tarn::HeaderFault::tiny_fragment;
    }
    return tarn::HeaderFault::none;
}

std::uint32_t get32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           p[3];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 5 || size > 5 + 65535) {
        return 0;
    }
    const std::uint8_t control = data[0];
    const bool destination = (control & 1) != 0;
    std::uint32_t to = get32(data + 1);
    std::vector<std::uint8_t> packet(data + 5, data + size);
    const std::size_t n = packet.size();
    if ((control & 2) != 0 && n >= 4) {
        tarn::fuzzing::set16(packet.data() + 2, static_cast<std::uint16_t>(n));
    }
    if ((control & 4) != 0) {
        tarn::fuzzing::fix_checksums(packet.data(), n);
    }
    if ((control & 8) != 0 && n >= 20) {
        to = get32(packet.data() + (destination ? 16 : 12));
    }

    const tarn::HeaderFault fault = tarn::check_ipv4_header(packet.data(), n);
    FUZZ_CHECK(fault == expected_fault(packet.data(), n));
    if (fault != tarn::HeaderFault::none) {
        return 0;
    }

    const std::vector<std::uint8_t> before = packet;
    const std::vector<ChecksumField> fields_before =
        tarn::fuzzing::checksum_fields(packet.data(), n);
    if (destination) {
        tarn::map_destination(packet.data(), n, to);
    } else {
        tarn::map_source(packet.data(), n, to);
    }
    const std::size_t address = destination ? tarn::fuzzing::kDestination : tarn::fuzzing::kSource;
    FUZZ_CHECK(get32(packet.data() + address) == to);
    FUZZ_CHECK(tarn::check_ipv4_header(packet.data(), n) == tarn::HeaderFault::none);

    // Which bytes may change: the address, and the checksum fields; inside an
    // ICMP error also the quoted packet's other address.
    std::vector<std::size_t> may_change = {address, address + 1, address + 2, address + 3};
    for (const ChecksumField& f : fields_before) {
        may_change.push_back(f.offset);
        may_change.push_back(f.offset + 1);
    }
    const std::size_t ihl = std::size_t{before[0] & 0x0Fu} * 4;
    const std::size_t quoted = ihl + 8;
    if (before[9] == 1 && n >= quoted + 20) {
        const std::size_t other =
            quoted + (destination ? tarn::fuzzing::kSource : tarn::fuzzing::kDestination);
        for (std::size_t i = 0; i < 4; ++i) {
            may_change.push_back(other + i);
        }
        // The quoted packet's checksums, recomputable or not, may follow it.
        const std::size_t quoted_ihl = std::size_t{before[quoted] & 0x0Fu} * 4;
        for (const std::size_t field :
             {quoted + 10, quoted + quoted_ihl + 6, quoted + quoted_ihl + 16, ihl + 2}) {
            may_change.push_back(field);
            may_change.push_back(field + 1);
        }
    }
    // Checksums outside the recomputable set (a fragment's transport
    // checksum) may change too: the first fragment carries it.
    if (before[9] == 6 || before[9] == 17) {
        const std::size_t field = ihl + (before[9] == 6 ? 16 : 6);
        may_change.push_back(field);
        may_change.push_back(field + 1);
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (packet[i] != before[i]) {
            FUZZ_CHECK(std::find(may_change.begin(), may_change.end(), i) != may_change.end());
        }
    }

    const std::vector<ChecksumField> fields_after =
        tarn::fuzzing::checksum_fields(packet.data(), n);
    FUZZ_CHECK(fields_after.size() == fields_before.size());
    for (std::size_t i = 0; i < fields_before.size(); ++i) {
        const ChecksumField& was = fields_before[i];
        const ChecksumField& now = fields_after[i];
        FUZZ_CHECK(was.offset == now.offset);
        const std::uint16_t old_value = get16(before.data() + was.offset);
        const std::uint16_t new_value = get16(packet.data() + now.offset);
        if (was.udp && old_value == 0) {
            FUZZ_CHECK(new_value == 0);
        } else if (old_value == was.expected) {
            FUZZ_CHECK(new_value == now.expected);
        }
    }
    return 0;
}
