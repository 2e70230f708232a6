#include "datapath/rate_window.h"

namespace tarn {

bool rate_window_admit(const SessionState& s, std::atomic<std::int64_t>& window_start,
                       std::atomic<std::uint64_t>& window_bytes, std::uint64_t n) {
    window_bytes.fetch_add(n);
    const std::int64_t now = monotonic_now(s);
    if (now - window_start.load() >= kRateWindowNanos) {
        // The datagram that opens a window is not counted in it.
        window_bytes.exchange(0);
        window_start.store(now);
        return true;
    }
    if (window_bytes.load() > kRateWindowLimitBytes) {
        sleep_while_running(s, saturating_add(monotonic_now(s), kOverLimitBackoffNanos));
        return false;
    }
    return true;
}

}  // namespace tarn
