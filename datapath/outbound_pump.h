#pragma once
// Carries the host's packets from the adapter into the tunnel.

#include <cstdint>
#include <string>

#include "core/session_state.h"

namespace tarn {

// Thread body: while the session runs, takes each packet the host sent into
// the adapter, encrypts it into one datagram, counts it, and sends it to
// server_address:port unless the upload window is over its limit. The address
// is the one given at start; later edits of the field do not reach it.
void OutboundPump(SessionState& s, std::string server_address, std::uint16_t port);

}  // namespace tarn
