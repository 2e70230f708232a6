/*
 * Applies QuotaRules to one UsageAccount: windows roll over by wall-clock seconds, charges add
 * packet bytes and set the used-up flag, and quota_figures turns an account into what a status
 * message reports. Each change sets dirty so the ledger picks it up.
 */
#include "server/quota.h"

#include <algorithm>
#include <limits>

namespace tarn {

void quota_roll_window(UsageAccount& account, const QuotaRules& rules, std::int64_t now_s) {
    // An account with no window never rolls. With window_start 1000 and 14400-second windows, the
    // reset comes at any now_s of 15400 or later.
    if (account.window_start != 0 && now_s >= account.window_start + rules.window_seconds) {
        // The reset clears exhausted and window_start too, so the next charge opens a fresh
        // window.
        account = UsageAccount{};
        account.dirty = true;
    }
}

bool quota_charge(UsageAccount& account, const QuotaRules& rules, Direction direction,
                  std::uint64_t bytes, std::int64_t now_s) {
    quota_roll_window(account, rules, now_s);
    if (account.exhausted) {
        return false;
    }
    const std::uint64_t used = account.uploaded + account.downloaded;
    // min keeps the subtraction from wrapping when the figures already exceed the allowance. With
    // 1000 bytes left, a 1500-byte packet is refused here, while a 1000-byte one passes and then
    // marks the account used up.
    if (bytes > rules.allowance_bytes - std::min(used, rules.allowance_bytes)) {
        account.exhausted = true;
        account.dirty = true;
        // A refused first packet still opens the window, so the used-up state has an end.
        if (account.window_start == 0) {
            account.window_start = now_s;
        }
        return false;
    }
    if (account.window_start == 0) {
        account.window_start = now_s;
    }
    (direction == Direction::up ? account.uploaded : account.downloaded) += bytes;
    account.exhausted = used + bytes >= rules.allowance_bytes;
    account.dirty = true;
    return true;
}

QuotaFigures quota_figures(const UsageAccount& account, const QuotaRules& rules,
                           std::int64_t now_s) {
    QuotaFigures f;
    f.total_uploaded = account.uploaded;
    f.total_downloaded = account.downloaded;
    const std::uint64_t used = account.uploaded + account.downloaded;
    f.remaining =
        account.exhausted ? 0 : rules.allowance_bytes - std::min(used, rules.allowance_bytes);
    const std::int64_t left = account.window_start == 0
                                  ? rules.window_seconds
                                  : account.window_start + rules.window_seconds - now_s;
    f.reset_in = static_cast<std::int32_t>(
        std::clamp<std::int64_t>(left, 0, std::numeric_limits<std::int32_t>::max()));
    return f;
}

}  // namespace tarn
