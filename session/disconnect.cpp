#include "session/disconnect.h"

#include "core/packet_cipher.h"
#include "platform/sockets.h"
#include "session/host_network.h"

namespace tarn {

void release_session_handles(SessionState& s) {
    if (s.udp_socket != kInvalidSocket) {
        socket_close(s.udp_socket);
        // Not left holding the closed number: the host reuses descriptor
        // numbers, and a second close would hit someone else's.
        s.udp_socket = kInvalidSocket;
    }
    if (s.wintun_session != nullptr) {
        s.wintun.WintunEndSession(s.wintun_session);
    }
    if (s.adapter != nullptr) {
        s.wintun.WintunCloseAdapter(s.adapter);
    }
    s.wintun_session = nullptr;
    s.adapter = nullptr;
    release_cipher(s);
}

void disconnect(SessionState& s) {
    disconnect_from(s, Caller::user_interface);
}

void disconnect_from(SessionState& s, Caller caller) {
    // The test and the clear are one step, so a Disconnect from the inbound
    // pump and one from the panel never both tear down.
    if (!s.running.exchange(false)) {
        return;
    }
    std::lock_guard lock(s.lifecycle_mutex);
    remove_tunnel_routes(s);
    // Wake, wait, and only then release: no worker is ever inside a call on
    // a handle that is being released.
    wake_workers(s);
    join_workers(s, caller);
    release_session_handles(s);
    set_status(s, "Disconnected");
}

}  // namespace tarn
