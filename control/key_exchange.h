#pragma once
// Hands the server the session key, wrapped with its RSA public key.

#include <cstdint>
#include <string>

#include "session/session_state.h"

namespace tarn {

// Reads "server_public.pem" from the working directory, wraps `session_key`
// with RSA-OAEP and sends it from `udp_socket` to address_text:port. True only
// when the whole datagram left; on a failure before the send the status holds
// the failing step's message.
bool exchange_session_key(SessionState& s, const std::string& address_text, std::uint16_t port);

}  // namespace tarn
