/*
 * Loads the adapter library at Connect and binds its entry points into the session, then opens or
 * creates the tunnel adapter and starts its packet session. load_wintun must succeed before
 * open_adapter_session, which calls through the pointers it filled. Both report failure only
 * through the session's status and a false return.
 */
#include "session/adapter.h"

#include "platform/dynlib.h"
#include "platform/process.h"

namespace tarn {

namespace {

// Writes the symbol's address into `out` even when it is null, so a missing optional entry point
// leaves a null pointer behind; the return says whether it was found.
template <typename Function>
bool resolve(SharedLibrary* library, const char* name, Function& out) {
    void* address = shared_library_symbol(library, name);
    out = reinterpret_cast<Function>(address);
    return address != nullptr;
}

}  // namespace

std::string wintun_library_path() {
    const std::string directory = executable_directory();
    if (directory.empty()) {
        return {};
    }
    return directory + kPathSeparator + shared_library_file_name("wintun");
}

bool load_wintun(SessionState& s, const std::string& library_path) {
    SharedLibrary* library = load_shared_library(library_path);
    if (library == nullptr) {
        set_status(s, "Failed to load wintun.dll");
        return false;
    }
    // Filled locally and copied into the session only once every required entry point resolves.
    // The && chain stops at the first missing name, so a partial table never reaches `s.wintun`.
    WintunApi api;
    const bool complete =
        resolve(library, "WintunCreateAdapter", api.WintunCreateAdapter) &&
        resolve(library, "WintunOpenAdapter", api.WintunOpenAdapter) &&
        resolve(library, "WintunStartSession", api.WintunStartSession) &&
        resolve(library, "WintunReceivePacket", api.WintunReceivePacket) &&
        resolve(library, "WintunReleaseReceivePacket", api.WintunReleaseReceivePacket) &&
        resolve(library, "WintunAllocateSendPacket", api.WintunAllocateSendPacket) &&
        resolve(library, "WintunSendPacket", api.WintunSendPacket) &&
        resolve(library, "WintunEndSession", api.WintunEndSession) &&
        resolve(library, "WintunCloseAdapter", api.WintunCloseAdapter);
    if (!complete) {
        set_status(s, "Missing required functions from wintun.dll");
        return false;
    }
    // Optional: without it the outbound pump relies on Receive's own wait.
    resolve(library, "WintunGetReadWaitEvent", api.WintunGetReadWaitEvent);
    s.wintun = api;
    // Optional: without it a teardown waits out the pump's current receive.
    s.wintun_wake_receive = reinterpret_cast<TARN_WINTUN_WAKE_RECEIVE_FUNC>(
        shared_library_symbol(library, "TarnWintunWakeReceive"));
    return true;
}

bool open_adapter_session(SessionState& s) {
    // Opening comes first, so an adapter left by an earlier session is reused rather than created
    // a second time.
    s.adapter = s.wintun.WintunOpenAdapter(kAdapterName);
    if (s.adapter == nullptr) {
        s.adapter = s.wintun.WintunCreateAdapter(kAdapterName, kAdapterTunnelType, nullptr);
    }
    if (s.adapter == nullptr) {
        set_status(s, "Failed to create/open WinTun adapter");
        return false;
    }
    s.wintun_session = s.wintun.WintunStartSession(s.adapter, kAdapterRingCapacity);
    if (s.wintun_session == nullptr) {
        // Left open, a created adapter would hold its name until the process
        // ends, and every later Connect would fail to open or create it.
        s.wintun.WintunCloseAdapter(s.adapter);
        s.adapter = nullptr;
        set_status(s, "Failed to start session");
        return false;
    }
    return true;
}

}  // namespace tarn
