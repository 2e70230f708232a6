#pragma once
// IPv4 UDP sockets with the behaviour the tunnel relies on, the same on every
// host (see platform/linux/sockets.cpp for how Linux is brought in line).

#include <cstdint>

namespace tarn {

// A socket as the host names it; wide enough for a Windows SOCKET.
using SocketHandle = std::intptr_t;
inline constexpr SocketHandle kInvalidSocket = -1;

}  // namespace tarn
