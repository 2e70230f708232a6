#pragma once
// A plain UDP socket bound on loopback, standing in for the tunnel server (or
// for a stranger) in tests.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarn::testing {

struct UdpPeer {
    UdpPeer(const std::string& address, std::uint16_t port);  // port 0: any
    ~UdpPeer();
    UdpPeer(const UdpPeer&) = delete;
    UdpPeer& operator=(const UdpPeer&) = delete;

    // The next datagram, or nothing once `timeout_ms` passed.
    std::optional<std::vector<std::uint8_t>> receive(int timeout_ms = 5000);
    bool send_to(const std::string& address, std::uint16_t port,
                 const std::vector<std::uint8_t>& bytes);
    std::uint16_t port() const;

    int fd = -1;
};

// The local port a socket of ours is bound to (0 when unbound).
std::uint16_t local_port(std::intptr_t socket);
// Binds a socket of ours to address:0 so its port is known before it sends.
bool bind_loopback(std::intptr_t socket, const std::string& address);

}  // namespace tarn::testing
