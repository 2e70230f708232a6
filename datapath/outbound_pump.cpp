#include "datapath/outbound_pump.h"

#include "core/packet_cipher.h"
#include "datapath/rate_window.h"
#include "platform/adapter_event.h"
#include "platform/sockets.h"

namespace tarn {

namespace {

// The longest an idle pump waits on the adapter's read event before it looks
// at `running` again, so a Disconnect is seen promptly.
constexpr std::uint32_t kReadWaitMs = 50;

}  // namespace

void OutboundPump(SessionState& s, std::string server_address, std::uint16_t port) {
    const Ipv4Endpoint destination = make_endpoint(server_address, port);
    const WintunApi& api = s.wintun;
    // Windows' wintun.dll answers an empty ring at once; its read event is
    // what an idle pump waits on there, or it would hold a core for as long as
    // the session lasts. The Linux library waits inside Receive and has none.
    void* const read_event = api.WintunGetReadWaitEvent != nullptr
                                 ? api.WintunGetReadWaitEvent(s.wintun_session)
                                 : nullptr;

    while (s.running.load()) {
        std::uint32_t size = 0;
        std::uint8_t* packet = api.WintunReceivePacket(s.wintun_session, &size);
        if (packet == nullptr) {
            if (read_event != nullptr) {
                wait_for_event(read_event, kReadWaitMs);
            }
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
        } else {
            s.dropped_over_rate_up.fetch_add(1, std::memory_order_relaxed);
        }
        api.WintunReleaseReceivePacket(s.wintun_session, packet);
    }
}

}  // namespace tarn
