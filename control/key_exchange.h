#pragma once
// Hands the server the session key, wrapped with its RSA public key.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/session_state.h"

namespace tarn {

// Reads "server_public.pem" from the working directory, wraps `session_key`
// with RSA-OAEP and sends it from `udp_socket` to address_text:port. True only
// when the whole datagram left; on a failure before the send the status holds
// the failing step's message.
bool exchange_session_key(SessionState& s, const std::string& address_text, std::uint16_t port);

// Fault injection for tests. Three steps cannot be made to fail by any key
// file with this library (a context for a key that was read, OAEP padding on
// an RSA context, the size query), so a probe can make each of them fail; and
// every resource the exchange lets go is reported as it goes ("file",
// "context", "key", "buffer"), so a test sees each exit's release order.
struct KeyExchangeProbe {
    bool fail_context = false;
    bool fail_padding = false;
    bool fail_size_query = false;
    std::function<void(std::string_view what)> released;
};
// Makes later exchanges consult `probe`; nullptr (the default) removes it.
// The probe must outlive every exchange that runs while it is installed.
void set_key_exchange_probe(const KeyExchangeProbe* probe);

}  // namespace tarn
