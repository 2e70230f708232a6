#pragma once
// The addresses clients are mapped to: the host addresses of one IPv4
// network, handed out in rotation, so that an address given back waits for
// the rest of the round before it has a new owner (a late packet for a
// departed client then seldom finds one).

#include <cstdint>
#include <optional>
#include <vector>

namespace tarn {

struct AddressPool {
    std::uint32_t network = 0;  // host byte order
    std::uint8_t prefix_length = 0;
    std::vector<bool> taken;  // by host number - 1
    std::uint32_t cursor = 0;
    std::uint32_t in_use = 0;
};

// The smallest network a pool may be (two host addresses) and the largest
// (a /8, whose table is 2 MB).
inline constexpr std::uint8_t kPoolMinPrefix = 8;
inline constexpr std::uint8_t kPoolMaxPrefix = 30;

// False when the prefix is out of range or `network` has host bits set.
bool pool_init(AddressPool& pool, std::uint32_t network, std::uint8_t prefix_length);
// A free address, or nothing when every one is taken.
std::optional<std::uint32_t> pool_take(AddressPool& pool);
// Gives back an address that pool_take handed out; anything else is ignored.
void pool_give_back(AddressPool& pool, std::uint32_t address);
// True when `address` lies in the pool's network, taken or not.
bool pool_covers(const AddressPool& pool, std::uint32_t address);
std::uint32_t pool_capacity(const AddressPool& pool);

// True when the two networks share an address.
bool networks_overlap(std::uint32_t a, std::uint8_t a_prefix, std::uint32_t b,
                      std::uint8_t b_prefix);
std::uint32_t prefix_mask(std::uint8_t prefix_length);

}  // namespace tarn
