#pragma once
// IPv4 UDP sockets with the behaviour the tunnel relies on, the same on every
// host. Where Linux differs from Windows the layer brings it in line:
//   - a send to 0.0.0.0 (what a text that does not convert leaves) fails;
//   - a datagram longer than the receive buffer is an error, not cut short;
//   - closing a socket wakes a thread blocked in a receive on it.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tarn {

// A socket as the host names it; wide enough for a Windows SOCKET.
using SocketHandle = std::intptr_t;
inline constexpr SocketHandle kInvalidSocket = -1;

// An IPv4 address and UDP port, both in network byte order, as a 16-byte
// socket address carries them.
struct Ipv4Endpoint {
    std::uint32_t address = 0;
    std::uint16_t port = 0;
};

// Starts and stops the host's socket library where it has one (Windows);
// elsewhere start always succeeds and stop does nothing.
bool socket_library_start();
void socket_library_stop();

// Dotted-decimal text to an address, as inet_pton does for IPv4: the whole
// text must be four decimal parts, nothing around them. False otherwise.
bool parse_ipv4(std::string_view text, std::uint32_t* address);
// The destination of a datagram: the text converted as parse_ipv4 does
// (0.0.0.0 when it does not convert; the caller does not check) and the port.
Ipv4Endpoint make_endpoint(std::string_view address_text, std::uint16_t port);

// A new blocking IPv4 UDP socket, not bound; kInvalidSocket on failure.
SocketHandle udp_open();
// Sends one datagram. Returns the bytes sent, or -1 on failure (0.0.0.0
// included).
std::int64_t udp_send_to(SocketHandle s, const std::uint8_t* data, std::size_t size,
                         const Ipv4Endpoint& to);
// Receives one datagram into `buffer`. Returns its size; -1 on failure, also
// when the datagram was longer than `capacity` (nothing is delivered then) or
// a receive timeout passed; 0 for an empty datagram or once the socket was
// shut down. `from` (may be null) receives the sender.
std::int64_t udp_receive_from(SocketHandle s, std::uint8_t* buffer, std::size_t capacity,
                              Ipv4Endpoint* from);
// Makes every later receive give up after `milliseconds` (0: wait forever).
bool udp_set_receive_timeout(SocketHandle s, std::uint32_t milliseconds);
// Wakes every thread blocked in a receive on `s` without releasing it.
void socket_wake_receivers(SocketHandle s);
// Wakes any blocked receiver, waits until every receive in progress on `s`
// has returned, then releases the socket.
void socket_close(SocketHandle s);

}  // namespace tarn
