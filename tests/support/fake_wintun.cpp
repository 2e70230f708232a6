// A stand-in for a broken adapter library: the nine entry points, less the
// one numbered TARN_FAKE_WINTUN_OMIT (1 to 9, in their fixed order; 0 keeps
// all nine). Only its names are ever looked at.

#include "platform/wintun.h"

#ifdef _WIN32
#define FAKE_EXPORT extern "C" __declspec(dllexport)
#else
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))
#endif

#if TARN_FAKE_WINTUN_OMIT != 1
FAKE_EXPORT WINTUN_ADAPTER_HANDLE WintunCreateAdapter(const char16_t*, const char16_t*,
                                                      const WintunGuid*) {
    return nullptr;
}
#endif
#if TARN_FAKE_WINTUN_OMIT != 2
FAKE_EXPORT WINTUN_ADAPTER_HANDLE WintunOpenAdapter(const char16_t*) {
    return nullptr;
}
#endif
#if TARN_FAKE_WINTUN_OMIT != 3
FAKE_EXPORT WINTUN_SESSION_HANDLE WintunStartSession(WINTUN_ADAPTER_HANDLE, uint32_t) {
    return nullptr;
}
#endif
#if TARN_FAKE_WINTUN_OMIT != 4
FAKE_EXPORT uint8_t* WintunReceivePacket(WINTUN_SESSION_HANDLE, uint32_t*) {
    return nullptr;
}
#endif
#if TARN_FAKE_WINTUN_OMIT != 5
FAKE_EXPORT void WintunReleaseReceivePacket(WINTUN_SESSION_HANDLE, const uint8_t*) {}
#endif
#if TARN_FAKE_WINTUN_OMIT != 6
FAKE_EXPORT uint8_t* WintunAllocateSendPacket(WINTUN_SESSION_HANDLE, uint32_t) {
    return nullptr;
}
#endif
#if TARN_FAKE_WINTUN_OMIT != 7
FAKE_EXPORT void WintunSendPacket(WINTUN_SESSION_HANDLE, const uint8_t*) {}
#endif
#if TARN_FAKE_WINTUN_OMIT != 8
FAKE_EXPORT void WintunEndSession(WINTUN_SESSION_HANDLE) {}
#endif
#if TARN_FAKE_WINTUN_OMIT != 9
FAKE_EXPORT void WintunCloseAdapter(WINTUN_ADAPTER_HANDLE) {}
#endif
