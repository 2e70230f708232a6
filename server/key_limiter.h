#pragma once
// How many key datagrams the server will try to unwrap. An RSA unwrap costs
// about a third of a millisecond, so a flood of 256-byte junk could otherwise
// hold the one server thread: attempts are rationed per source address and in
// total, and the refused ones are counted.

#include <cstdint>
#include <unordered_map>

namespace tarn {

struct TokenBucket {
    double tokens = 0;
    std::int64_t last_ns = 0;
};

struct KeyLimiterConfig {
    // A client sends one key per Connect; a few in a row is a reconnect.
    double per_source_burst = 4;
    double per_source_per_second = 1;
    // About 7% of a core for unwraps at the full rate.
    double total_burst = 64;
    double total_per_second = 200;
    // Sources remembered at most; past it, new sources are refused until the
    // sweep forgets the idle ones.
    std::size_t max_sources = 16384;
};

struct KeyLimiter {
    KeyLimiterConfig config;
    TokenBucket total{};
    bool started = false;
    std::unordered_map<std::uint32_t, TokenBucket> sources;
    std::uint64_t refused_per_source = 0;
    std::uint64_t refused_total = 0;
};

// True when an attempt from `source` (an IPv4 address) may be tried now; a
// refused attempt is counted and takes nothing from either allowance.
bool key_attempt_allowed(KeyLimiter& limiter, std::uint32_t source, std::int64_t now_ns);
// Forgets the sources whose allowance has filled up again.
void key_limiter_sweep(KeyLimiter& limiter, std::int64_t now_ns);

}  // namespace tarn
