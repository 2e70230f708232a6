#pragma once
// The nine entry points of the virtual adapter library, as the client calls
// them. Names are UTF-16; sizes are unsigned 32-bit.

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
};

}  // namespace tarn
