#include "datapath/outbound_pump.h"

#include "core/packet_cipher.h"
#include "datapath/rate_window.h"
#include "platform/sockets.h"

namespace tarn {

void OutboundPump(SessionState& s, std::string server_address, std::uint16_t port) {
    const Ipv4Endpoint destination = make_endpoint(server_address, port);
    const WintunApi& api = s.wintun;

    while (s.running.load()) {
        std::uint32_t size = 0;
        // The adapter waits briefly inside when nothing is queued, so this
        // loop does not spin while the tunnel is idle.
        std::uint8_t* packet = api.WintunReceivePacket(s.wintun_session, &size);
        if (packet == nullptr) {
            continue;
        }
        if (size == 0 || !s.running.load()) {
            api.WintunReleaseReceivePacket(s.wintun_session, packet);
            continue;
        }
        // Encrypted straight from the adapter's ring: no copy of the packet.
        const std::vector<std::uint8_t> datagram = encrypt_packet(s, packet, size);
        if (datagram.empty()) {
            api.WintunReleaseReceivePacket(s.wintun_session, packet);
            continue;
        }
        const std::uint64_t n = datagram.size();
        s.bytes_uploaded.fetch_add(n);
        if (rate_window_admit(s, s.tx_window_start, s.tx_window_bytes, n)) {
            udp_send_to(s.udp_socket, datagram.data(), datagram.size(), destination);
        }
        api.WintunReleaseReceivePacket(s.wintun_session, packet);
    }
}

}  // namespace tarn
