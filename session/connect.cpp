#include "session/connect.h"

#include <cstdio>

#include "control/key_exchange.h"
#include "core/packet_cipher.h"
#include "platform/sockets.h"
#include "session/adapter.h"
#include "session/disconnect.h"
#include "session/host_network.h"
#include "session/workers.h"

namespace tarn {

namespace {

// A Connect that fails after `running` was set releases what the attempt made
// and leaves the session idle.
void fail(SessionState& s, const char* message) {
    set_status(s, message);
    release_session_handles(s);
    s.running.exchange(false);
}

}  // namespace

ConnectOptions default_connect_options() {
    ConnectOptions o;
    o.wintun_library = wintun_library_path();
    return o;
}

void connect(SessionState& s, const std::string& server_ip, std::uint16_t port) {
    connect_with(s, server_ip, port, default_connect_options());
}

void connect_with(SessionState& s, const std::string& server_ip, std::uint16_t port,
                  const ConnectOptions& options) {
    if (s.running.load()) {
        return;
    }
    // An inbound pump that ended its session may still be running routes
    // commands; nothing of a new session starts beside an old one.
    wait_for_earlier_workers(s);
    std::lock_guard lock(s.lifecycle_mutex);

    set_status(s, "Starting VPN...");
    std::remove("vpn_usage.json");

    if (!discover_default_gateway(s)) {
        return;
    }
    if (!open_cipher(s)) {
        return;
    }
    s.running.exchange(true);

    s.udp_socket = udp_open();
    if (s.udp_socket == kInvalidSocket) {
        return fail(s, "Failed to create socket.");
    }
    udp_set_receive_timeout(s.udp_socket, options.receive_timeout_ms);
    if (!exchange_session_key(s, server_ip, port)) {
        return fail(s, "Failed to send AES session key to server");
    }
    // Each of these sets its own message on failure.
    if (!load_wintun(s, options.wintun_library) || !open_adapter_session(s)) {
        release_session_handles(s);
        s.running.exchange(false);
        return;
    }

    switch (start_workers(s, server_ip, port, options.refuse_worker)) {
        case WorkersStart::started:
            break;
        case WorkersStart::refused:
            return fail(s, "Failed to start worker threads");
        case WorkersStart::refused_teardown_elsewhere:
            return;
    }

    if (!configure_host_network(s)) {
        // Address assignment or the interface lookup failed; the status says
        // which, and the session stays live for Disconnect to take down.
        return;
    }
    set_status(s, "VPN Connected");

    s.tx_window_start.store(monotonic_now(s));
    s.rx_window_start.store(monotonic_now(s));
    s.tx_window_bytes.exchange(0);
    s.rx_window_bytes.exchange(0);
}

}  // namespace tarn
