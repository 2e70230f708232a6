#pragma once
// The adapter library at Connect: loading it and resolving its nine entry
// points into `wintun`, then opening the adapter "VududuVAR" (or creating it)
// and starting its packet session.

#include <cstdint>
#include <string>

#include "core/session_state.h"

namespace tarn {

inline constexpr const char16_t* kAdapterName = u"VududuVAR";
inline constexpr const char16_t* kAdapterTunnelType = u"VPN";
// 4 MiB per ring: room for thousands of packets in flight each way.
inline constexpr std::uint32_t kAdapterRingCapacity = 0x400000;

// The adapter library's fixed place: beside the executable. Empty when the
// executable's directory cannot be told.
std::string wintun_library_path();

// Loads the adapter library (never unloaded; each call asks for it again) and
// resolves the nine entry points, in their fixed order, into `s.wintun`. On
// failure sets the status "Failed to load wintun.dll" or "Missing required
// functions from wintun.dll" and returns false, leaving `s.wintun` as it was.
bool load_wintun(SessionState& s, const std::string& library_path);

// Opens the adapter "VududuVAR", or creates it (tunnel type "VPN", no
// requested GUID) when there is none, into `s.adapter`, then starts its packet
// session with a 4 MiB ring into `s.wintun_session`. On failure sets the
// status "Failed to create/open WinTun adapter" or "Failed to start session"
// and returns false; an adapter opened for a session that would not start is
// closed again and `s.adapter` is null. Needs `s.wintun` loaded.
bool open_adapter_session(SessionState& s);

}  // namespace tarn
