#pragma once
// The packet ring behind each side of an adapter session: one block of memory
// in which packets are laid out one after another, each whole and contiguous,
// and handed back in any order. Space comes back to the ring from its oldest
// end only, so a packet that is never handed back keeps everything after it
// from being reused: the ring then fills and refuses further packets, which is
// how a session drops instead of blocking.
//
// A ring is not locked: each side of a session guards its own.

#include <cstdint>
#include <memory>

namespace tarn {

struct PacketRing {
    std::unique_ptr<std::uint8_t[]> storage;
    std::uint32_t capacity = 0;
    std::uint32_t head = 0;  // start of the oldest slot still held
    std::uint32_t tail = 0;  // where the next slot goes
    std::uint32_t used = 0;  // bytes in slots from head to tail, skipped ends included
};

// Bytes a packet of `size` takes in the ring: its header and the packet,
// rounded up so that every packet starts 8-byte aligned.
std::uint32_t ring_slot_bytes(std::uint32_t size);

// Allocates the ring's storage (uninitialised); false when the capacity is
// not a multiple of 8 or the memory cannot be had.
bool ring_init(PacketRing& ring, std::uint32_t capacity);

// A writable place for a packet of `size` bytes, contiguous, or null when the
// ring has no room that large right now.
std::uint8_t* ring_reserve(PacketRing& ring, std::uint32_t size);

// Shortens the newest packet to `size` bytes (no more than it was reserved
// with) and gives the rest back, so a read into a reservation of the largest
// packet costs only what arrived.
void ring_shrink(PacketRing& ring, std::uint8_t* packet, std::uint32_t size);

// Takes the newest packet back as though it had never been reserved.
void ring_unreserve(PacketRing& ring, std::uint8_t* packet);

// True when `packet` is a packet of this ring that is still held.
bool ring_holds(const PacketRing& ring, const std::uint8_t* packet);

// The size of a held packet.
std::uint32_t ring_packet_size(const PacketRing& ring, const std::uint8_t* packet);

// Hands a held packet back; its space is reused once every older packet has
// been handed back too. Returns false, changing nothing, for a pointer that is
// not a held packet of this ring (a second release, or a foreign pointer).
bool ring_release(PacketRing& ring, const std::uint8_t* packet);

}  // namespace tarn
