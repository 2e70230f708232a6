/*
 * Rations key-unwrap attempts with token buckets: one shared total bucket, plus one bucket per
 * source address kept in a map. key_attempt_allowed refills both buckets up to the current time
 * before it decides. key_limiter_sweep drops the per-source buckets that have filled back up to
 * their burst.
 */
#include "server/key_limiter.h"

#include <algorithm>

namespace tarn {

namespace {

// Adds the elapsed time times the rate, capped at burst: after 500 ms at 1 per second, 0.5 tokens
// are added. last_ns never moves back, so an earlier now_ns adds nothing and that span is not
// counted twice later.
void refill(TokenBucket& b, double burst, double per_second, std::int64_t now_ns) {
    if (now_ns > b.last_ns) {
        b.tokens =
            std::min(burst, b.tokens + static_cast<double>(now_ns - b.last_ns) * 1e-9 * per_second);
    }
    b.last_ns = std::max(b.last_ns, now_ns);
}

}  // namespace

bool key_attempt_allowed(KeyLimiter& limiter, std::uint32_t source, std::int64_t now_ns) {
    const KeyLimiterConfig& c = limiter.config;
    // The total bucket starts full at the time of the first call.
    if (!limiter.started) {
        limiter.total = TokenBucket{c.total_burst, now_ns};
        limiter.started = true;
    }
    refill(limiter.total, c.total_burst, c.total_per_second, now_ns);
    auto it = limiter.sources.find(source);
    if (it == limiter.sources.end()) {
        if (limiter.sources.size() >= c.max_sources) {
            ++limiter.refused_per_source;
            return false;
        }
        it = limiter.sources.emplace(source, TokenBucket{c.per_source_burst, now_ns}).first;
    }
    TokenBucket& mine = it->second;
    refill(mine, c.per_source_burst, c.per_source_per_second, now_ns);
    // The per-source check comes first, and nothing is taken until both checks pass, so a refusal
    // costs neither bucket.
    if (mine.tokens < 1) {
        ++limiter.refused_per_source;
        return false;
    }
    if (limiter.total.tokens < 1) {
        ++limiter.refused_total;
        return false;
    }
    mine.tokens -= 1;
    limiter.total.tokens -= 1;
    return true;
}

void key_limiter_sweep(KeyLimiter& limiter, std::int64_t now_ns) {
    const KeyLimiterConfig& c = limiter.config;
    for (auto it = limiter.sources.begin(); it != limiter.sources.end();) {
        refill(it->second, c.per_source_burst, c.per_source_per_second, now_ns);
        // A full bucket is what a new source would be given anyway, so forgetting it loses
        // nothing.
        it = it->second.tokens >= c.per_source_burst ? limiter.sources.erase(it) : std::next(it);
    }
}

}  // namespace tarn
