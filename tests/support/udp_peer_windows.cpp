// The stand-in server's socket on Winsock.
#include "tests/support/udp_peer.h"

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format on

namespace tarn::testing {

namespace {

sockaddr_in make_addr(const std::string& address, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    return a;
}

// Winsock's SOCKET is an unsigned handle; this turns the integers the tests keep back into one.
SOCKET sock(std::intptr_t s) {
    return static_cast<SOCKET>(s);
}

}  // namespace

UdpPeer::UdpPeer(const std::string& address, std::uint16_t port) {
    const SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    // fd stays -1 when socket or bind fails, and the destructor then closes nothing.
    if (s == INVALID_SOCKET) {
        return;
    }
    int big = 4 << 20;
    // Winsock's setsockopt takes the option value as const char*.
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&big), sizeof big);
    const sockaddr_in a = make_addr(address, port);
    if (bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        closesocket(s);
        return;
    }
    // The handle is narrowed to fit the int field UdpPeer declares.
    fd = static_cast<int>(s);
}

UdpPeer::~UdpPeer() {
    if (fd >= 0) {
        closesocket(sock(fd));
    }
}

std::optional<std::vector<std::uint8_t>> UdpPeer::receive(int timeout_ms) {
    WSAPOLLFD p{};
    p.fd = sock(fd);
    // POLLRDNORM is the readable-data flag WSAPoll takes for a datagram socket.
    p.events = POLLRDNORM;
    // A timeout (0) and SOCKET_ERROR (-1) both give nothing.
    if (WSAPoll(&p, 1, timeout_ms) != 1) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> buf(65536);
    const int n =
        recv(sock(fd), reinterpret_cast<char*>(buf.data()), static_cast<int>(buf.size()), 0);
    // recv returns SOCKET_ERROR, which is -1, on failure.
    if (n < 0) {
        return std::nullopt;
    }
    buf.resize(static_cast<std::size_t>(n));
    return buf;
}

bool UdpPeer::send_to(const std::string& address, std::uint16_t port,
                      const std::vector<std::uint8_t>& bytes) {
    const sockaddr_in a = make_addr(address, port);
    return sendto(sock(fd), reinterpret_cast<const char*>(bytes.data()),
                  static_cast<int>(bytes.size()), 0, reinterpret_cast<const sockaddr*>(&a),
                  sizeof a) == static_cast<int>(bytes.size());
}

std::uint16_t UdpPeer::port() const {
    return local_port(fd);
}

std::uint16_t local_port(std::intptr_t socket) {
    sockaddr_in a{};
    // Winsock takes the address length as int, not socklen_t.
    int len = sizeof a;
    if (getsockname(sock(socket), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        return 0;
    }
    return ntohs(a.sin_port);
}

bool bind_loopback(std::intptr_t socket, const std::string& address) {
    // Port 0 lets the stack choose the port.
    const sockaddr_in a = make_addr(address, 0);
    return bind(sock(socket), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
}

}  // namespace tarn::testing
