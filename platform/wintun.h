#pragma once
// The nine entry points of the virtual adapter library, as the client calls
// them. Names are UTF-16; sizes are unsigned 32-bit.
//
// What a caller may rely on (the Linux library, platform/linux/wintun/, keeps
// all of it; a null answer leaves the reason in errno):
//   - Open attaches to an existing adapter of that name; null when there is
//     none, or when it is in use elsewhere. Create makes a new one; null when
//     the name is taken. Close releases the handle, ending a session that is
//     still live; an adapter that Create made goes away with it, routes
//     included, while one that Open found stays as it was.
//   - Start session brings the adapter's link up and sets up its rings of the
//     given capacity (a power of two from 0x20000 to 0x4000000); one session
//     per adapter at a time. From then on the host ignores routes through
//     the link whenever no session holds it, as Windows does.
//   - Receive and Release are called from one thread while Allocate and Send
//     are called from another, at the same time; the two sides never wait for
//     each other.
//   - Receive answers the next packet that the host sent into the adapter, or
//     null when none came within a short wait (about 50 ms; a build of the
//     library for tests can raise the cap), so that a caller asking again at
//     once does not spin. The packet stays
//     valid and unchanged until it is released; every packet is released
//     exactly once, and holds its space in the receive ring until then.
//   - Allocate gives a buffer of the size asked (1 to 65,535 bytes) that is
//     the caller's until Send, which delivers it to the host as a packet
//     received on the adapter. When the send ring is full Allocate answers
//     null at once and the packet is dropped: nothing blocks.
//     Windows' wintun.dll answers null at once instead, and offers the
//     session's read event (WintunGetReadWaitEvent) to wait on.
//   - End session may run while another thread is inside Receive: it wakes
//     that thread at once, waits until every thread inside a call on the
//     session has left, and only then frees the session. No call on the
//     session may begin once End session has begun.

#include <cstdint>

extern "C" {

typedef struct WintunAdapter* WINTUN_ADAPTER_HANDLE;
typedef struct WintunSession* WINTUN_SESSION_HANDLE;

typedef struct WintunGuid {
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];
} WintunGuid;

typedef WINTUN_ADAPTER_HANDLE (*WINTUN_CREATE_ADAPTER_FUNC)(const char16_t* name,
                                                            const char16_t* tunnel_type,
                                                            const WintunGuid* requested_guid);
typedef WINTUN_ADAPTER_HANDLE (*WINTUN_OPEN_ADAPTER_FUNC)(const char16_t* name);
typedef WINTUN_SESSION_HANDLE (*WINTUN_START_SESSION_FUNC)(WINTUN_ADAPTER_HANDLE adapter,
                                                           uint32_t capacity);
typedef uint8_t* (*WINTUN_RECEIVE_PACKET_FUNC)(WINTUN_SESSION_HANDLE session, uint32_t* size);
typedef void (*WINTUN_RELEASE_RECEIVE_PACKET_FUNC)(WINTUN_SESSION_HANDLE session,
                                                   const uint8_t* packet);
typedef uint8_t* (*WINTUN_ALLOCATE_SEND_PACKET_FUNC)(WINTUN_SESSION_HANDLE session, uint32_t size);
typedef void (*WINTUN_SEND_PACKET_FUNC)(WINTUN_SESSION_HANDLE session, const uint8_t* packet);
typedef void (*WINTUN_END_SESSION_FUNC)(WINTUN_SESSION_HANDLE session);
typedef void (*WINTUN_CLOSE_ADAPTER_FUNC)(WINTUN_ADAPTER_HANDLE adapter);
// Not one of the nine: the event that a session signals when packets wait to
// be received (Windows' wintun.dll has it; the Linux library waits inside
// Receive instead and has none).
typedef void* (*WINTUN_GET_READ_WAIT_EVENT_FUNC)(WINTUN_SESSION_HANDLE session);

// Not one of the nine: the Linux library's own entry point
// "TarnWintunWakeReceive", which the client uses when the library has it.
// It wakes a thread waiting inside Receive at once, and from then on Receive
// answers without waiting, but it ends nothing: the session stays valid for
// every call until End session. A teardown calls it, waits for the thread
// that receives, and only then ends the session.
typedef void (*TARN_WINTUN_WAKE_RECEIVE_FUNC)(WINTUN_SESSION_HANDLE session);

}  // extern "C"

namespace tarn {

// The resolved entry points, all null until Connect loads the library.
struct WintunApi {
    WINTUN_CREATE_ADAPTER_FUNC WintunCreateAdapter = nullptr;
    WINTUN_OPEN_ADAPTER_FUNC WintunOpenAdapter = nullptr;
    WINTUN_START_SESSION_FUNC WintunStartSession = nullptr;
    WINTUN_RECEIVE_PACKET_FUNC WintunReceivePacket = nullptr;
    WINTUN_RELEASE_RECEIVE_PACKET_FUNC WintunReleaseReceivePacket = nullptr;
    WINTUN_ALLOCATE_SEND_PACKET_FUNC WintunAllocateSendPacket = nullptr;
    WINTUN_SEND_PACKET_FUNC WintunSendPacket = nullptr;
    WINTUN_END_SESSION_FUNC WintunEndSession = nullptr;
    WINTUN_CLOSE_ADAPTER_FUNC WintunCloseAdapter = nullptr;
    // Taken when the library has it; null otherwise, and no failure.
    WINTUN_GET_READ_WAIT_EVENT_FUNC WintunGetReadWaitEvent = nullptr;
};

}  // namespace tarn
