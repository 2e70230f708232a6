// The socket layer over Winsock 2.
#include "platform/sockets.h"

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format on

#include <condition_variable>
#include <mutex>
#include <string>
#include <unordered_map>

namespace tarn {

namespace {

SOCKET sock_of(SocketHandle s) {
    return static_cast<SOCKET>(s);
}

// Per socket: the receives in progress, and whether the socket was woken.
// Winsock has no call that wakes a thread blocked in recvfrom on a UDP socket
// and leaves the socket usable (shutdown does nothing on an unconnected one),
// so a wake marks the socket, after which every receive answers 0 at once,
// and sends each sleeping receiver an empty datagram of its own to return
// with. The close waits for the receivers to leave before the handle goes
// back to the system, which may hand the same value out again.
struct SocketUse {
    int in_call = 0;
    bool woken = false;
};

struct Registry {
    std::mutex mutex;
    std::condition_variable gone;
    std::unordered_map<SOCKET, SocketUse> sockets;
};

Registry& registry() {
    // Never destroyed: a worker may still leave a receive while the process
    // exits.
    static Registry* const r = new Registry;
    return *r;
}

}  // namespace

bool socket_library_start() {
    WSADATA data{};
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
}

void socket_library_stop() {
    WSACleanup();
}

bool parse_ipv4(std::string_view text, std::uint32_t* address) {
    // inet_pton reads up to a terminator: a zero byte inside the text would
    // hide whatever follows it, so such a text is refused as a whole.
    if (text.find('\0') != std::string_view::npos) {
        return false;
    }
    const std::string terminated(text);
    IN_ADDR converted{};
    if (inet_pton(AF_INET, terminated.c_str(), &converted) != 1) {
        return false;
    }
    if (address != nullptr) {
        *address = converted.S_un.S_addr;
    }
    return true;
}

Ipv4Endpoint make_endpoint(std::string_view address_text, std::uint16_t port) {
    Ipv4Endpoint to;
    to.port = htons(port);
    parse_ipv4(address_text, &to.address);  // unchecked: 0.0.0.0 stays
    return to;
}

SocketHandle udp_open() {
    // Not inherited: the host commands that Connect runs through the command
    // interpreter must not hold the session socket. Overlapped, because
    // Winsock honours a receive timeout only on such a socket.
    const SOCKET s = WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0,
                                WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    return s == INVALID_SOCKET ? kInvalidSocket : static_cast<SocketHandle>(s);
}

std::int64_t udp_send_to(SocketHandle s, const std::uint8_t* data, std::size_t size,
                         const Ipv4Endpoint& to) {
    // Windows refuses 0.0.0.0 by itself, but Wine sends it: a server address
    // that did not convert must fail the same everywhere.
    if (to.address == htonl(INADDR_ANY)) {
        WSASetLastError(WSAEADDRNOTAVAIL);
        return -1;
    }
    if (size > static_cast<std::size_t>(INT_MAX)) {
        WSASetLastError(WSAEMSGSIZE);
        return -1;
    }
    sockaddr_in dest{};
    dest.sin_family = AF_INET;
    dest.sin_port = to.port;
    dest.sin_addr.S_un.S_addr = to.address;
    const int sent = sendto(sock_of(s), reinterpret_cast<const char*>(data), static_cast<int>(size),
                            0, reinterpret_cast<const sockaddr*>(&dest), sizeof dest);
    return sent == SOCKET_ERROR ? -1 : static_cast<std::int64_t>(sent);
}

std::int64_t udp_receive_from(SocketHandle s, std::uint8_t* buffer, std::size_t capacity,
                              Ipv4Endpoint* from) {
    Registry& r = registry();
    {
        std::lock_guard lock(r.mutex);
        SocketUse& use = r.sockets[sock_of(s)];
        if (use.woken) {
            return 0;
        }
        ++use.in_call;
    }
    sockaddr_in peer{};
    int peer_size = sizeof peer;
    const int cap =
        capacity > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(capacity);
    const int received = recvfrom(sock_of(s), reinterpret_cast<char*>(buffer), cap, 0,
                                  reinterpret_cast<sockaddr*>(&peer), &peer_size);
    const int error = received == SOCKET_ERROR ? WSAGetLastError() : 0;
    bool woken = false;
    {
        std::lock_guard lock(r.mutex);
        SocketUse& use = r.sockets[sock_of(s)];
        woken = use.woken;
        if (--use.in_call == 0) {
            if (!woken) {
                r.sockets.erase(sock_of(s));
            }
            r.gone.notify_all();
        }
    }
    if (woken) {
        return 0;
    }
    if (received == SOCKET_ERROR) {
        // WSAEMSGSIZE: a datagram longer than the buffer; Winsock hands over
        // its head, which the tunnel must not take for a whole datagram.
        WSASetLastError(error);
        return -1;
    }
    if (from != nullptr) {
        from->address = peer.sin_addr.S_un.S_addr;
        from->port = peer.sin_port;
    }
    return received;
}

bool udp_set_receive_timeout(SocketHandle s, std::uint32_t milliseconds) {
    const DWORD limit = milliseconds;
    return setsockopt(sock_of(s), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit),
                      sizeof limit) == 0;
}

void socket_wake_receivers(SocketHandle s) {
    if (s == kInvalidSocket) {
        return;
    }
    int sleepers = 0;
    {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        SocketUse& use = r.sockets[sock_of(s)];
        use.woken = true;
        sleepers = use.in_call;
    }
    if (sleepers == 0) {
        return;
    }
    // A receiver can only be asleep on a socket that has a local port (an
    // unbound one fails at once), so an empty datagram from the socket to
    // its own port on loopback reaches it.
    sockaddr_in self{};
    int self_size = sizeof self;
    if (getsockname(sock_of(s), reinterpret_cast<sockaddr*>(&self), &self_size) != 0) {
        return;
    }
    self.sin_addr.S_un.S_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < sleepers; ++i) {
        sendto(sock_of(s), "", 0, 0, reinterpret_cast<const sockaddr*>(&self), sizeof self);
    }
}

void socket_close(SocketHandle s) {
    if (s == kInvalidSocket) {
        return;
    }
    socket_wake_receivers(s);
    Registry& r = registry();
    {
        std::unique_lock lock(r.mutex);
        r.gone.wait(lock, [&] {
            const auto it = r.sockets.find(sock_of(s));
            return it == r.sockets.end() || it->second.in_call == 0;
        });
        r.sockets.erase(sock_of(s));
    }
    closesocket(sock_of(s));
}

}  // namespace tarn
