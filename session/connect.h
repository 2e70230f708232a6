#pragma once
// Connect: brings a tunnel session up to the given server.

#include <cstdint>
#include <string>

#include "session/session_state.h"

namespace tarn {

// Starts a session with the server at `server_ip` (dotted decimal, as typed),
// UDP port `port`. Returns at once when a session is already live; reports
// every outcome through `status_text` and lets no error escape.
void connect(SessionState& s, const std::string& server_ip, std::uint16_t port);

}  // namespace tarn
