#pragma once
// An in-memory adapter with the nine entry points, behaving like the real
// one where the pumps can tell: Receive waits briefly when nothing is queued,
// Release and End session free what they own (so a use after release shows
// under AddressSanitizer), End session wakes a thread inside Receive and waits
// for it to leave, and a full send ring makes Allocate answer null.
// Built both into the tests and as a loadable library for Connect's tests.

#include <cstdint>
#include <vector>

#include "platform/wintun.h"

extern "C" {

// Entry points under their real names (exported by the loadable build).
WINTUN_ADAPTER_HANDLE WintunCreateAdapter(const char16_t* name, const char16_t* tunnel_type,
                                          const WintunGuid* requested_guid);
WINTUN_ADAPTER_HANDLE WintunOpenAdapter(const char16_t* name);
WINTUN_SESSION_HANDLE WintunStartSession(WINTUN_ADAPTER_HANDLE adapter, uint32_t capacity);
uint8_t* WintunReceivePacket(WINTUN_SESSION_HANDLE session, uint32_t* size);
void WintunReleaseReceivePacket(WINTUN_SESSION_HANDLE session, const uint8_t* packet);
uint8_t* WintunAllocateSendPacket(WINTUN_SESSION_HANDLE session, uint32_t size);
void WintunSendPacket(WINTUN_SESSION_HANDLE session, const uint8_t* packet);
void WintunEndSession(WINTUN_SESSION_HANDLE session);
void WintunCloseAdapter(WINTUN_ADAPTER_HANDLE adapter);
#ifdef _WIN32
// Windows' wintun.dll has it too: an empty ring then answers at once.
void* WintunGetReadWaitEvent(WINTUN_SESSION_HANDLE session);
#endif

// Test controls, reached through dlsym when the fake is loaded by path.
struct FakeWintunCounts {
    uint64_t received;   // packets handed out by Receive
    uint64_t released;   // packets handed back
    uint64_t delivered;  // packets sent to the host
    uint64_t dropped;    // Allocate refusals (ring full)
    uint64_t sessions;   // sessions started
    uint64_t sessions_ended;
    uint64_t adapters_created;
    uint64_t adapters_opened;
    uint64_t adapters_closed;
    uint64_t receive_calls;  // every call of Receive, empty answers included
};
// Queues a packet as if the host had sent it into the adapter; false when no
// session runs.
bool FakeWintunHostSends(const uint8_t* packet, uint32_t size);
// Takes the packets delivered to the host so far, concatenated with a 4-byte
// little-endian length before each; returns the bytes written (at most cap).
uint32_t FakeWintunTakeDelivered(uint8_t* out, uint32_t cap);
FakeWintunCounts FakeWintunGetCounts();
void FakeWintunReset();
// How many delivered packets the send ring holds before Allocate says null.
void FakeWintunSetSendRingSlots(uint32_t slots);
// Makes Open find an adapter (true) or not, and Create/Start fail.
void FakeWintunSetBehaviour(bool adapter_exists, bool create_fails, bool start_fails);
// Calls `hook(context)` each time Receive hands out a packet, before it returns.
void FakeWintunOnReceive(void (*hook)(void*), void* context);
}

namespace tarn::testing {

// The nine entry points of the linked-in fake, as Connect would resolve them.
WintunApi fake_wintun_api();
// Delivered packets, decoded from FakeWintunTakeDelivered.
std::vector<std::vector<std::uint8_t>> fake_take_delivered();

}  // namespace tarn::testing
