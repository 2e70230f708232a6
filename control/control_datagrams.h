#pragma once
// The datagrams besides tunnelled packets: the usage report the client sends,
// and the user count and quota status the server sends.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/session_state.h"

namespace tarn {

inline constexpr std::uint16_t kServerPort = 5555;

// What a user count message starts with, sent in clear.
inline constexpr std::string_view kUserCountPrefix = "USER_COUNT:";

// The usage report text: compact JSON, members in key order, e.g.
// {"downloaded":0,"type":"usage_report","uploaded":0}.
std::string build_usage_report(std::uint64_t uploaded, std::uint64_t downloaded);

// True when the raw datagram is a user count message ("USER_COUNT:" and a
// number, in clear); the number has then been stored into `users_online`.
bool read_user_count(SessionState& s, const std::uint8_t* data, std::size_t size);

// True when the plaintext is a quota status message; its figures and
// `last_quota_status` have then been stored. False means: treat as a packet.
bool apply_quota_status(SessionState& s, const std::uint8_t* plaintext, std::size_t size);

// The "reset_in" member of a quota status as signed 32-bit seconds: 0 when
// absent; integers keep their low 32 bits; a floating value is truncated and
// held inside the range; true and false are 1 and 0. Nothing when the member
// is of another type (or `status` is no object). The panel reads the stored
// status with this same rule, so both reset lines always agree.
std::optional<std::int32_t> quota_reset_seconds(const nlohmann::json& status);

}  // namespace tarn
