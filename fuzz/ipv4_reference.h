#pragma once
// Every checksum of an IPv4 packet computed in full, from scratch, for the
// targets that check the server's in-place updates against it: the header's,
// the transport's (TCP, UDP, ICMP) over the whole segment, and inside an ICMP
// error the quoted packet's header and transport checksums. Written apart
// from the server's code on purpose.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarn::fuzzing {

inline std::uint16_t get16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
inline void set16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}

// The one's-complement sum of the 16-bit words of `n` bytes, an odd last byte
// padded with zero, unfolded.
inline std::uint64_t word_sum(const std::uint8_t* p, std::size_t n) {
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i + 1 < n; i += 2) {
        sum += get16(p + i);
    }
    if (n % 2 != 0) {
        sum += std::uint64_t{p[n - 1]} << 8;
    }
    return sum;
}
inline std::uint16_t finish(std::uint64_t sum) {
    while ((sum >> 16) != 0) {
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return static_cast<std::uint16_t>(~sum);
}

// One checksum field and the value a full computation gives it (with the
// field itself taken as zero).
struct ChecksumField {
    std::size_t offset = 0;  // from the start of the outer packet
    std::uint16_t expected = 0;
    bool udp = false;  // 0 on the wire means "none"
};

// The addresses of a packet's header, at these offsets.
inline constexpr std::size_t kSource = 12;
inline constexpr std::size_t kDestination = 16;

// The checksum fields of the IPv4 packet at `p` (`available` bytes of it at
// hand, at `base` within the outer packet) that can be recomputed from what
// is there, in the order they must be fixed (inner before outer).
inline void collect_fields(std::uint8_t* p, std::size_t available, std::size_t base, bool quoted,
                           std::vector<ChecksumField>* out) {
    if (available < 20 || (p[0] >> 4) != 4) {
        return;
    }
    const std::size_t ihl = std::size_t{p[0] & 0x0Fu} * 4;
    if (ihl < 20 || ihl > available) {
        return;
    }
    const std::size_t total = get16(p + 2);
    const bool fragmented = (get16(p + 6) & 0x3FFF) != 0;
    const std::uint8_t protocol = p[9];
    std::uint8_t* l4 = p + ihl;
    // The transport checksum can be recomputed only over the whole segment.
    const bool whole = total == available && !fragmented;
    const std::size_t l4_size = available - ihl;

    std::vector<ChecksumField> inner;
    if (whole && protocol == 1 && l4_size >= 4) {
        const std::uint8_t type = l4[0];
        const bool error = type == 3 || type == 4 || type == 5 || type == 11 || type == 12;
        if (error && !quoted && l4_size >= 8) {
            collect_fields(l4 + 8, l4_size - 8, base + ihl + 8, true, &inner);
        }
    }
    out->insert(out->end(), inner.begin(), inner.end());

    if (whole && (protocol == 6 || protocol == 17)) {
        const std::size_t field = protocol == 6 ? 16 : 6;
        if (l4_size >= field + 2) {
            const std::uint16_t saved = get16(l4 + field);
            set16(l4 + field, 0);
            std::uint64_t sum = word_sum(p + kSource, 8) + protocol + l4_size;
            sum += word_sum(l4, l4_size);
            set16(l4 + field, saved);
            std::uint16_t value = finish(sum);
            if (protocol == 17 && value == 0) {
                value = 0xFFFF;
            }
            out->push_back({base + ihl + field, value, protocol == 17});
        }
    }
    if (whole && protocol == 1 && l4_size >= 4) {
        const std::uint16_t saved = get16(l4 + 2);
        set16(l4 + 2, 0);
        const std::uint16_t value = finish(word_sum(l4, l4_size));
        set16(l4 + 2, saved);
        out->push_back({base + ihl + 2, value, false});
    }
    const std::uint16_t saved = get16(p + 10);
    set16(p + 10, 0);
    const std::uint16_t value = finish(word_sum(p, ihl));
    set16(p + 10, saved);
    out->push_back({base + 10, value, false});
}

inline std::vector<ChecksumField> checksum_fields(std::uint8_t* packet, std::size_t size) {
    std::vector<ChecksumField> fields;
    collect_fields(packet, size, 0, false, &fields);
    return fields;
}

// Writes every recomputable checksum, inner ones first, so that the packet
// is correct throughout.
inline void fix_checksums(std::uint8_t* packet, std::size_t size) {
    for (;;) {
        bool changed = false;
        for (const ChecksumField& f : checksum_fields(packet, size)) {
            if (get16(packet + f.offset) != f.expected) {
                set16(packet + f.offset, f.expected);
                changed = true;
                break;  // the outer sums now read a new value: start again
            }
        }
        if (!changed) {
            return;
        }
    }
}

}  // namespace tarn::fuzzing
