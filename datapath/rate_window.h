#pragma once
// The one-second rate window that each pump keeps for its direction.

#include <atomic>
#include <cstdint>

#include "core/session_state.h"

namespace tarn {

inline constexpr std::int64_t kRateWindowNanos = 1'000'000'000;
// 10 Mbit/s per direction, IV and padding included upstream.
inline constexpr std::uint64_t kRateWindowLimitBytes = 1'250'000;
inline constexpr std::int64_t kOverLimitBackoffNanos = 10'000'000;

// Counts `n` more bytes into the window (the caller has already added them to
// its traffic counter: dropped traffic stays counted) and decides whether they
// may pass. The first datagram one second or more after the window's start
// opens a new window and passes; otherwise a window above the limit drops the
// datagram after a 10 ms back-off.
bool rate_window_admit(const SessionState& s, std::atomic<std::int64_t>& window_start,
                       std::atomic<std::uint64_t>& window_bytes, std::uint64_t n);

}  // namespace tarn
