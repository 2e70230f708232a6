#pragma once
// Carries the server's datagrams out of the tunnel into the adapter, and
// applies the server's control messages.

#include <functional>

#include "core/session_state.h"
#include "platform/sockets.h"

namespace tarn {

inline constexpr std::size_t kReceiveBufferSize = 4096;
inline constexpr std::int64_t kLivenessTimeoutNanos = 11'000'000'000;
inline constexpr std::int64_t kFailedReceivePauseNanos = 100'000'000;

// What one datagram from the server does, as a whole: a user count in clear
// sets `users_online`; otherwise it is decrypted, and a quota status sets the
// server's figures; anything else that decrypts is a packet, counted, passed
// through the download rate window and written into the adapter. A datagram
// that does not decrypt is dropped.
void handle_server_datagram(SessionState& s, const std::uint8_t* datagram, std::uint32_t size);

// Thread body. Accepts datagrams only from `server` (the address Connect
// converted for this session; the port is not checked): any other host that
// learned our port could otherwise write packets into the host's stack with
// the key every client carries. When receives keep failing and nothing has
// come from the server for 11 s, sets the status and calls `end_session`
// (Disconnect) on this thread, then returns.
void InboundPump(SessionState& s, Ipv4Endpoint server, const std::function<void()>& end_session);

}  // namespace tarn
