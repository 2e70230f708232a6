#pragma once
// A session clock that the test drives, so rate windows, liveness and report
// periods are tested without waiting for real time to pass.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "core/session_state.h"

namespace tarn::testing {

struct ManualClockState {
    std::mutex mutex;
    std::condition_variable cv;
    std::int64_t now = 1'000'000'000'000;  // far from zero, as a monotonic clock is
    // When true, a sleep moves time to its deadline at once; when false, it
    // blocks until the test advances the clock past the deadline.
    bool auto_advance = true;
    int sleepers = 0;
    std::uint64_t sleeps = 0;  // sleeps begun so far
};

// Installs a manual clock into `s` and returns its state for the test.
std::shared_ptr<ManualClockState> install_manual_clock(SessionState& s, bool auto_advance);
// Moves the clock forward and wakes sleepers whose deadline has come.
void advance(ManualClockState& c, std::int64_t nanos);
// Sets the clock to an absolute value (never backwards in practice).
void set_now(ManualClockState& c, std::int64_t now);
std::int64_t now(ManualClockState& c);
// Blocks until at least `count` threads are asleep on the clock.
void wait_for_sleepers(ManualClockState& c, int count);
// Blocks until `count` sleeps in all have begun; returns how many have.
std::uint64_t wait_for_sleeps(ManualClockState& c, std::uint64_t count);

}  // namespace tarn::testing
