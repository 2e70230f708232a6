#include "control/usage_reporter.h"

#include "control/control_datagrams.h"
#include "core/packet_cipher.h"
#include "platform/sockets.h"

namespace tarn {

void UsageReporter(SessionState& s) {
    while (s.running.load()) {
        const std::string report =
            build_usage_report(s.bytes_uploaded.load(), s.bytes_downloaded.load());
        const std::vector<std::uint8_t> datagram =
            encrypt_packet(s, reinterpret_cast<const std::uint8_t*>(report.data()),
                           static_cast<std::uint32_t>(report.size()));
        const Ipv4Endpoint destination = make_endpoint(read_server_ip(s), kServerPort);
        // Not retried: the counters only grow, so the next report carries
        // whatever a lost one would have.
        udp_send_to(s.udp_socket, datagram.data(), datagram.size(), destination);
        sleep_while_running(s, saturating_add(monotonic_now(s), kUsageReportPeriodNanos));
    }
}

}  // namespace tarn
