#include "datapath/inbound_pump.h"

#include <cstring>

#include "control/control_datagrams.h"
#include "core/packet_cipher.h"
#include "datapath/rate_window.h"

namespace tarn {

namespace {

// Writes one packet into the adapter for the host to receive. A full ring
// drops it; the bytes stay counted.
void deliver_to_host(SessionState& s, const std::vector<std::uint8_t>& payload) {
    const auto n = static_cast<std::uint32_t>(payload.size());
    std::uint8_t* slot = s.wintun.WintunAllocateSendPacket(s.wintun_session, n);
    if (slot == nullptr) {
        s.dropped_ring_full.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    std::memcpy(slot, payload.data(), n);
    s.wintun.WintunSendPacket(s.wintun_session, slot);
}

}  // namespace

void handle_server_datagram(SessionState& s, const std::uint8_t* datagram, std::uint32_t size) {
    if (read_user_count(s, datagram, size)) {
        return;
    }
    const std::vector<std::uint8_t> payload = decrypt_packet(s, datagram, size);
    if (payload.empty()) {
        s.dropped_undecryptable.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    if (apply_quota_status(s, payload.data(), payload.size())) {
        return;
    }
    s.bytes_downloaded.fetch_add(payload.size());
    if (rate_window_admit(s, s.rx_window_start, s.rx_window_bytes, payload.size())) {
        deliver_to_host(s, payload);
    } else {
        s.dropped_over_rate_down.fetch_add(1, std::memory_order_relaxed);
    }
}

void InboundPump(SessionState& s, Ipv4Endpoint server, const std::function<void()>& end_session) {
    std::uint8_t buffer[kReceiveBufferSize];
    std::int64_t last_receive_time = monotonic_now(s);

    while (s.running.load()) {
        Ipv4Endpoint from;
        const std::int64_t received = udp_receive_from(s.udp_socket, buffer, sizeof buffer, &from);
        if (received <= 0 || !s.running.load()) {
            // The socket's receive timeout brings us here even when the
            // server has simply gone quiet, so silence is always noticed.
            if (monotonic_now(s) - last_receive_time >= kLivenessTimeoutNanos && s.running.load()) {
                set_status(s, "Disconnected: Quota reached or server unresponsive");
                end_session();
                return;
            }
            sleep_while_running(s, saturating_add(monotonic_now(s), kFailedReceivePauseNanos));
            continue;
        }
        if (from.address != server.address) {
            s.dropped_foreign.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        last_receive_time = monotonic_now(s);
        handle_server_datagram(s, buffer, static_cast<std::uint32_t>(received));
    }
}

}  // namespace tarn
