#pragma once
// Metering per client address: the bytes of tunnelled packets moved in the
// current window, up and down together against one allowance. The window
// starts with the address's first traffic and lasts a fixed time; once the
// allowance is used up, the address gets nothing until the window ends.

#include <cstdint>

#include "control/server_datagrams.h"

namespace tarn {

struct QuotaRules {
    std::uint64_t allowance_bytes = 500ull << 20;
    std::int64_t window_seconds = 4 * 3600;
};

// One address's figures. A window_start of 0 means no window has begun.
struct UsageAccount {
    std::int64_t window_start = 0;  // seconds of the wall clock
    std::uint64_t uploaded = 0;
    std::uint64_t downloaded = 0;
    bool exhausted = false;
    bool dirty = false;  // changed since the ledger last took it
};

enum class Direction : std::uint8_t { up, down };

// Starts a new window when the current one has ended (figures back to 0).
void quota_roll_window(UsageAccount& account, const QuotaRules& rules, std::int64_t now_s);
// Counts a packet of `bytes` and says whether it may pass. A packet that would
// take the figures past the allowance does not pass, is not counted, and marks
// the address used up; so does one that takes them to exactly the allowance
// (it passes). Returns false at once for a used-up address.
bool quota_charge(UsageAccount& account, const QuotaRules& rules, Direction direction,
                  std::uint64_t bytes, std::int64_t now_s);
// What a quota status message says now: remaining 0 once used up, and a
// whole window until the reset before any traffic.
QuotaFigures quota_figures(const UsageAccount& account, const QuotaRules& rules,
                           std::int64_t now_s);

}  // namespace tarn
