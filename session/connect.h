#pragma once
// Brings one tunnel session up.

#include <cstdint>
#include <string>

#include "core/session_state.h"

namespace tarn {

// What a test may set differently from the installed client.
struct ConnectOptions {
    // The adapter library; the installed client loads the one beside itself.
    std::string wintun_library;
    // How long a receive waits before the inbound pump checks liveness. Without
    // it a silent server would never be noticed: the receive would just wait.
    std::uint32_t receive_timeout_ms = 1000;
    // Tests only: the worker (0, 1, 2) whose thread is refused.
    int refuse_worker = -1;
};

ConnectOptions default_connect_options();

// The panel's Connect: runs to its end on the calling (user-interface) thread;
// the outcome is in `status_text` and `running`. Does nothing while a session
// is live.
void connect(SessionState& s, const std::string& server_ip, std::uint16_t port);
void connect_with(SessionState& s, const std::string& server_ip, std::uint16_t port,
                  const ConnectOptions& options);

}  // namespace tarn
