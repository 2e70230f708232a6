/*
 * Hands out the host addresses of one IPv4 network in host byte order: pool_init sizes a flag
 * table, pool_take scans it from a rotating cursor, and pool_give_back clears a flag, keeping
 * in_use equal to the flags set.
 */
#include "server/address_pool.h"

#include <algorithm>

namespace tarn {

std::uint32_t prefix_mask(std::uint8_t prefix_length) {
    // Zero is handled apart because shifting a 32-bit value by 32 is undefined; 24 gives
    // 0xFFFFFF00.
    return prefix_length == 0 ? 0 : ~std::uint32_t{0} << (32 - std::min<int>(prefix_length, 32));
}

bool networks_overlap(std::uint32_t a, std::uint8_t a_prefix, std::uint32_t b,
                      std::uint8_t b_prefix) {
    const std::uint32_t mask = prefix_mask(std::min(a_prefix, b_prefix));
    return (a & mask) == (b & mask);
}

bool pool_init(AddressPool& pool, std::uint32_t network, std::uint8_t prefix_length) {
    if (prefix_length < kPoolMinPrefix || prefix_length > kPoolMaxPrefix ||
        (network & ~prefix_mask(prefix_length)) != 0) {
        return false;
    }
    pool = AddressPool{};
    pool.network = network;
    pool.prefix_length = prefix_length;
    // Every address but the network's own and its broadcast.
    pool.taken.assign((std::size_t{1} << (32 - prefix_length)) - 2, false);
    return true;
}

std::uint32_t pool_capacity(const AddressPool& pool) {
    return static_cast<std::uint32_t>(pool.taken.size());
}

std::optional<std::uint32_t> pool_take(AddressPool& pool) {
    const auto n = static_cast<std::uint32_t>(pool.taken.size());
    if (pool.in_use >= n) {
        return std::nullopt;
    }
    for (std::uint32_t tried = 0; tried < n; ++tried) {
        const std::uint32_t i = pool.cursor;
        // The cursor moves on before the check, so the next call starts past this slot whether or
        // not it was free.
        pool.cursor = pool.cursor + 1 == n ? 0 : pool.cursor + 1;
        if (!pool.taken[i]) {
            pool.taken[i] = true;
            ++pool.in_use;
            return pool.network + i + 1;
        }
    }
    return std::nullopt;
}

bool pool_covers(const AddressPool& pool, std::uint32_t address) {
    return !pool.taken.empty() && (address & prefix_mask(pool.prefix_length)) == pool.network;
}

void pool_give_back(AddressPool& pool, std::uint32_t address) {
    if (!pool_covers(pool, address) || address == pool.network) {
        return;
    }
    const std::uint32_t i = address - pool.network - 1;
    if (i < pool.taken.size() && pool.taken[i]) {
        pool.taken[i] = false;
        --pool.in_use;
    }
}

}  // namespace tarn
