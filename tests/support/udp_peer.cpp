/*
 * Gives tests a UDP endpoint on POSIX sockets: the constructor opens and binds one socket, receive
 * waits with poll and reads one datagram, send_to addresses each datagram itself, and port reads
 * the bound port back through local_port. make_addr builds every IPv4 address, and a text
 * inet_pton cannot parse leaves the zero address. fd is -1 after a failed socket or bind.
 */
#include "tests/support/udp_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tarn::testing {

namespace {

sockaddr_in make_addr(const std::string& address, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    return a;
}

}  // namespace

UdpPeer::UdpPeer(const std::string& address, std::uint16_t port) {
    fd = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    int one = 1;
    // SO_REUSEADDR lets a fixed port be bound again soon after an earlier socket on it closed.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int big = 4 << 20;
    // 4 MiB of receive buffer keeps bursts sent before the test reads from being dropped; the
    // kernel may cap the size.
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    const sockaddr_in a = make_addr(address, port);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        fd = -1;
    }
}

UdpPeer::~UdpPeer() {
    if (fd >= 0) {
        close(fd);
    }
}

std::optional<std::vector<std::uint8_t>> UdpPeer::receive(int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    // Both a timeout (0) and an error (-1) give nothing.
    if (poll(&p, 1, timeout_ms) != 1) {
        return std::nullopt;
    }
    // 65536 bytes hold any UDP datagram, so none is cut short.
    std::vector<std::uint8_t> buf(65536);
    const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n < 0) {
        return std::nullopt;
    }
    // A datagram with no payload gives an empty vector, not nothing.
    buf.resize(static_cast<std::size_t>(n));
    return buf;
}

bool UdpPeer::send_to(const std::string& address, std::uint16_t port,
                      const std::vector<std::uint8_t>& bytes) {
    const sockaddr_in a = make_addr(address, port);
    // True only when the whole datagram went out.
    return sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&a),
                  sizeof a) == static_cast<ssize_t>(bytes.size());
}

std::uint16_t UdpPeer::port() const {
    return local_port(fd);
}

std::uint16_t local_port(std::intptr_t socket) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    // 0 when getsockname fails, such as on fd -1.
    if (getsockname(static_cast<int>(socket), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        return 0;
    }
    return ntohs(a.sin_port);
}

bool bind_loopback(std::intptr_t socket, const std::string& address) {
    // Port 0 lets the kernel pick a free port, which local_port then reports.
    const sockaddr_in a = make_addr(address, 0);
    return bind(static_cast<int>(socket), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
}

}  // namespace tarn::testing
