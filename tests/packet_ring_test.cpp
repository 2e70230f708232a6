// The packet ring in memory: the room rules that make a full ring refuse
// instead of blocking, and packets that stay whole and untouched while held.

#include "platform/linux/wintun/packet_ring.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

namespace tarn {
namespace {

constexpr std::uint32_t kSlot100 = 112;  // 8-byte header + 100 bytes, rounded to 8

TEST(PacketRing, FullRingRefusesUntilTheOldestComesBack) {
    PacketRing ring;
    ASSERT_TRUE(ring_init(ring, 10 * kSlot100));
    std::vector<std::uint8_t*> held;
    while (std::uint8_t* p = ring_reserve(ring, 100)) {
        held.push_back(p);
        ASSERT_LE(held.size(), 10u);
    }
    ASSERT_EQ(held.size(), 10u);
    EXPECT_EQ(ring_reserve(ring, 1), nullptr);

    // Handing back a younger packet frees nothing while the oldest is held.
    ASSERT_TRUE(ring_release(ring, held[5]));
    EXPECT_EQ(ring_reserve(ring, 1), nullptr);

    // The oldest back: its room comes back, and no more than that.
    ASSERT_TRUE(ring_release(ring, held[0]));
    std::uint8_t* again = ring_reserve(ring, 100);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again, held[0]);
    EXPECT_EQ(ring_reserve(ring, 1), nullptr);

    // Oldest through the one released out of order: all their room at once,
    // as one stretch.
    for (int i = 1; i <= 4; ++i) {
        ASSERT_TRUE(ring_release(ring, held[static_cast<std::size_t>(i)]));
    }
    EXPECT_NE(ring_reserve(ring, 5 * kSlot100 - 8), nullptr);
}

TEST(PacketRing, ForeignAndSecondReleasesChangeNothing) {
    PacketRing ring;
    ASSERT_TRUE(ring_init(ring, 4 * kSlot100));
    std::uint8_t* a = ring_reserve(ring, 100);
    std::uint8_t* b = ring_reserve(ring, 100);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_TRUE(ring_release(ring, b));
    const PacketRing before{nullptr, ring.capacity, ring.head, ring.tail, ring.used};

    std::uint8_t outside[16] = {};
    EXPECT_FALSE(ring_release(ring, outside));
    EXPECT_FALSE(ring_release(ring, nullptr));
    EXPECT_FALSE(ring_release(ring, a + 1));
    EXPECT_FALSE(ring_release(ring, a + 8));
    EXPECT_FALSE(ring_release(ring, b));
    EXPECT_TRUE(ring_holds(ring, a));
    EXPECT_EQ(ring.head, before.head);
    EXPECT_EQ(ring.tail, before.tail);
    EXPECT_EQ(ring.used, before.used);
}

TEST(PacketRing, NewestReservationCanBeShortenedOrTakenBack) {
    PacketRing ring;
    ASSERT_TRUE(ring_init(ring, 0x20000));
    std::uint8_t* held = ring_reserve(ring, 100);
    ASSERT_NE(held, nullptr);

    // A read reserves room for the largest packet, then keeps what arrived.
    std::uint8_t* read = ring_reserve(ring, 0xFFFF);
    ASSERT_NE(read, nullptr);
    ring_shrink(ring, read, 60);
    EXPECT_EQ(ring_packet_size(ring, read), 60u);
    EXPECT_EQ(ring.used, kSlot100 + ring_slot_bytes(60));

    // A read that found nothing gives its reservation back whole.
    std::uint8_t* nothing = ring_reserve(ring, 0xFFFF);
    ASSERT_NE(nothing, nullptr);
    ring_unreserve(ring, nothing);
    EXPECT_EQ(ring.used, kSlot100 + ring_slot_bytes(60));
    EXPECT_FALSE(ring_holds(ring, nothing));

    // Largest reservations one after the other, each taken back, never eat the
    // ring while a packet is held.
    for (int i = 0; i < 100; ++i) {
        std::uint8_t* p = ring_reserve(ring, 0xFFFF);
        ASSERT_NE(p, nullptr) << "round " << i;
        ring_unreserve(ring, p);
    }
    ASSERT_TRUE(ring_release(ring, held));
    ASSERT_TRUE(ring_release(ring, read));
    EXPECT_EQ(ring.used, 0u);
}

TEST(PacketRing, CapacityMustBeWholeSlots) {
    PacketRing ring;
    EXPECT_FALSE(ring_init(ring, 0));
    EXPECT_FALSE(ring_init(ring, 1001));
    EXPECT_TRUE(ring_init(ring, 1000));
    EXPECT_EQ(ring_reserve(ring, 993), nullptr);  // 1001 bytes with its header
    EXPECT_NE(ring_reserve(ring, 992), nullptr);
}

// Random traffic against a model of what is held: every packet is contiguous
// inside the block, overlaps no other held packet, and keeps its bytes until
// released; a ring with nothing held always has room for the largest packet.
TEST(PacketRing, HeldPacketsStayWholeUnderRandomTraffic) {
    struct Held {
        std::uint8_t* data;
        std::uint32_t size;
        std::uint8_t fill;
    };
    constexpr std::uint32_t kCapacity = 4096;
    constexpr std::uint32_t kLargest = 1500;
    PacketRing ring;
    ASSERT_TRUE(ring_init(ring, kCapacity));
    std::mt19937 rng(20240611);
    std::vector<Held> held;
    std::uint8_t next_fill = 1;
    int refused = 0;

    auto intact = [&](const Held& h) {
        return std::all_of(h.data, h.data + h.size, [&](std::uint8_t b) { return b == h.fill; });
    };
    auto overlaps_held = [&](const std::uint8_t* p, std::uint32_t size) {
        return std::any_of(held.begin(), held.end(),
                           [&](const Held& h) { return p < h.data + h.size && h.data < p + size; });
    };

    for (int step = 0; step < 200000; ++step) {
        const unsigned action = rng() % 8;
        if (action < 4 || held.empty()) {
            const auto size = static_cast<std::uint32_t>(1 + rng() % kLargest);
            std::uint8_t* p = ring_reserve(ring, size);
            if (p == nullptr) {
                ++refused;
                ASSERT_FALSE(held.empty()) << "an empty ring refused " << size << " bytes";
                continue;
            }
            ASSERT_GE(p, ring.storage.get());
            ASSERT_LE(p + size, ring.storage.get() + kCapacity);
            ASSERT_FALSE(overlaps_held(p, size));
            std::uint32_t kept = size;
            if (action == 1) {
                ring_unreserve(ring, p);
                continue;
            }
            if (action == 2) {
                kept = static_cast<std::uint32_t>(1 + rng() % size);
                ring_shrink(ring, p, kept);
            }
            ASSERT_EQ(ring_packet_size(ring, p), kept);
            std::memset(p, next_fill, kept);
            held.push_back({p, kept, next_fill});
            next_fill = static_cast<std::uint8_t>(next_fill % 250 + 1);
        } else {
            // Mostly the oldest, sometimes any: the pumps hand back in order,
            // the contract allows any order.
            const std::size_t i = rng() % 4 == 0 ? rng() % held.size() : 0;
            ASSERT_TRUE(intact(held[i])) << "step " << step;
            ASSERT_TRUE(ring_release(ring, held[i].data));
            held.erase(held.begin() + static_cast<std::ptrdiff_t>(i));
        }
        if (step % 97 == 0) {
            for (const Held& h : held) {
                ASSERT_TRUE(intact(h)) << "step " << step;
            }
        }
    }
    for (const Held& h : held) {
        ASSERT_TRUE(intact(h));
        ASSERT_TRUE(ring_release(ring, h.data));
    }
    EXPECT_EQ(ring.used, 0u);
    EXPECT_GT(refused, 0) << "the traffic never filled the ring";
    EXPECT_NE(ring_reserve(ring, kCapacity - 8), nullptr);
}

}  // namespace
}  // namespace tarn
