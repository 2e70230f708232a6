#pragma once
// Reports the client's traffic counters to the server.

#include "core/session_state.h"

namespace tarn {

inline constexpr std::int64_t kUsageReportPeriodNanos = 5'000'000'000;

// Thread body: sends the first report at once, then one every five seconds
// after the previous send, each to the address the "Server IP" field holds at
// that moment. The wait between reports ends as soon as the session ends.
void UsageReporter(SessionState& s);

}  // namespace tarn
