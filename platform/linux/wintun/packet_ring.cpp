#include "platform/linux/wintun/packet_ring.h"

#include <cstring>
#include <new>

namespace tarn {

namespace {

// Every slot begins with this header; the packet follows it at once.
struct SlotHeader {
    std::uint32_t size;
    std::uint32_t state;
};
static_assert(sizeof(SlotHeader) == 8);

// Distinct words rather than 0/1, so that a stray pointer into a packet's
// bytes is unlikely to pass for a slot.
constexpr std::uint32_t kHeld = 0x4845'4C44;  // a packet the caller has
constexpr std::uint32_t kDone = 0x444F'4E45;  // handed back, or the skipped end of the ring

constexpr std::uint32_t kAlignment = 8;

SlotHeader read_header(const PacketRing& ring, std::uint32_t offset) {
    SlotHeader h;
    std::memcpy(&h, ring.storage.get() + offset, sizeof h);
    return h;
}

void write_header(PacketRing& ring, std::uint32_t offset, SlotHeader h) {
    std::memcpy(ring.storage.get() + offset, &h, sizeof h);
}

std::uint32_t slot_offset(const PacketRing& ring, const std::uint8_t* packet) {
    const std::ptrdiff_t header = sizeof(SlotHeader);
    return static_cast<std::uint32_t>(packet - ring.storage.get() - header);
}

std::uint8_t* place(PacketRing& ring, std::uint32_t offset, std::uint32_t size) {
    write_header(ring, offset, {size, kHeld});
    ring.tail = offset + ring_slot_bytes(size);
    ring.used += ring_slot_bytes(size);
    return ring.storage.get() + offset + sizeof(SlotHeader);
}

// Moves the oldest end forward over every slot already handed back.
void reclaim(PacketRing& ring) {
    while (ring.used > 0) {
        if (ring.head == ring.capacity) {
            ring.head = 0;
        }
        const SlotHeader h = read_header(ring, ring.head);
        if (h.state != kDone) {
            break;
        }
        ring.head += ring_slot_bytes(h.size);
        ring.used -= ring_slot_bytes(h.size);
    }
    if (ring.used == 0) {
        // An empty ring starts over at its beginning: the whole block is then
        // one free stretch, the largest packet always fits.
        ring.head = 0;
        ring.tail = 0;
    }
}

}  // namespace

std::uint32_t ring_slot_bytes(std::uint32_t size) {
    const std::uint64_t bytes = std::uint64_t{sizeof(SlotHeader)} + size + (kAlignment - 1);
    return static_cast<std::uint32_t>(bytes & ~std::uint64_t{kAlignment - 1});
}

bool ring_init(PacketRing& ring, std::uint32_t capacity) {
    if (capacity == 0 || capacity % kAlignment != 0) {
        return false;
    }
    ring.storage.reset(new (std::nothrow) std::uint8_t[capacity]);
    if (!ring.storage) {
        return false;
    }
    ring.capacity = capacity;
    ring.head = 0;
    ring.tail = 0;
    ring.used = 0;
    return true;
}

std::uint8_t* ring_reserve(PacketRing& ring, std::uint32_t size) {
    if (!ring.storage || size > ring.capacity) {
        return nullptr;
    }
    const std::uint32_t need = ring_slot_bytes(size);
    if (need > ring.capacity) {
        return nullptr;
    }
    const bool wrapped = ring.used > 0 && ring.tail <= ring.head;
    if (wrapped) {
        // Free space is the one stretch between the newest and the oldest slot.
        return need <= ring.head - ring.tail ? place(ring, ring.tail, size) : nullptr;
    }
    if (need <= ring.capacity - ring.tail) {
        return place(ring, ring.tail, size);
    }
    if (need > ring.head) {
        return nullptr;
    }
    // A packet is never split: the rest of the block is skipped, marked as
    // handed back so that the oldest end steps over it, and the packet goes
    // to the beginning.
    const std::uint32_t rest = ring.capacity - ring.tail;
    if (rest > 0) {
        write_header(ring, ring.tail,
                     {rest - static_cast<std::uint32_t>(sizeof(SlotHeader)), kDone});
        ring.used += rest;
    }
    return place(ring, 0, size);
}

void ring_shrink(PacketRing& ring, std::uint8_t* packet, std::uint32_t size) {
    const std::uint32_t offset = slot_offset(ring, packet);
    const SlotHeader h = read_header(ring, offset);
    if (size > h.size || offset + ring_slot_bytes(h.size) != ring.tail) {
        return;
    }
    ring.used -= ring_slot_bytes(h.size) - ring_slot_bytes(size);
    ring.tail = offset + ring_slot_bytes(size);
    write_header(ring, offset, {size, kHeld});
}

void ring_unreserve(PacketRing& ring, std::uint8_t* packet) {
    const std::uint32_t offset = slot_offset(ring, packet);
    const SlotHeader h = read_header(ring, offset);
    if (offset + ring_slot_bytes(h.size) != ring.tail) {
        return;
    }
    ring.used -= ring_slot_bytes(h.size);
    ring.tail = offset;
    write_header(ring, offset, {h.size, kDone});
    if (ring.used == 0) {
        ring.head = 0;
        ring.tail = 0;
    }
}

bool ring_holds(const PacketRing& ring, const std::uint8_t* packet) {
    const std::uint8_t* base = ring.storage.get();
    if (base == nullptr || packet == nullptr || packet < base + sizeof(SlotHeader) ||
        packet >= base + ring.capacity) {
        return false;
    }
    const std::uint32_t offset = slot_offset(ring, packet);
    if (offset % kAlignment != 0) {
        return false;
    }
    const SlotHeader h = read_header(ring, offset);
    return h.state == kHeld && offset + std::uint64_t{ring_slot_bytes(h.size)} <= ring.capacity;
}

std::uint32_t ring_packet_size(const PacketRing& ring, const std::uint8_t* packet) {
    return read_header(ring, slot_offset(ring, packet)).size;
}

bool ring_release(PacketRing& ring, const std::uint8_t* packet) {
    if (!ring_holds(ring, packet)) {
        return false;
    }
    const std::uint32_t offset = slot_offset(ring, packet);
    write_header(ring, offset, {read_header(ring, offset).size, kDone});
    reclaim(ring);
    return true;
}

}  // namespace tarn
