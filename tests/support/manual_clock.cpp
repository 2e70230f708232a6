/*
 * Swaps the session's clock callbacks for ones backed by a shared ManualClockState, so a test
 * drives time itself. With auto_advance a sleep moves now to its deadline and returns at once.
 * Without it, the sleeping thread counts itself and blocks on the condition variable until advance
 * or set_now reach the deadline, or until wake runs while the flag is false. The test calls
 * wait_for_sleepers or wait_for_sleeps to know a worker is asleep before it moves time.
 */
#include "tests/support/manual_clock.h"

namespace tarn::testing {

std::shared_ptr<ManualClockState> install_manual_clock(SessionState& s, bool auto_advance) {
    auto c = std::make_shared<ManualClockState>();
    c->auto_advance = auto_advance;
    s.clock.now = [c] {
        std::lock_guard lock(c->mutex);
        return c->now;
    };
    s.clock.sleep_until = [c](std::int64_t deadline, const std::atomic<bool>* while_true) {
        std::unique_lock lock(c->mutex);
        if (c->auto_advance) {
            if (c->now < deadline) {
                c->now = deadline;
            }
            return;
        }
        // Both counters change under the mutex, and notify_all releases any wait_for_sleepers or
        // wait_for_sleeps caller checking them on the same condition variable.
        ++c->sleepers;
        ++c->sleeps;
        c->cv.notify_all();
        // A null while_true means only the deadline can end this sleep.
        c->cv.wait(lock, [&] {
            return c->now >= deadline || (while_true != nullptr && !while_true->load());
        });
        --c->sleepers;
    };
    s.clock.wake = [c] {
        std::lock_guard lock(c->mutex);
        c->cv.notify_all();
    };
    return c;
}

void advance(ManualClockState& c, std::int64_t nanos) {
    std::lock_guard lock(c.mutex);
    c.now += nanos;
    c.cv.notify_all();
}

void set_now(ManualClockState& c, std::int64_t now) {
    std::lock_guard lock(c.mutex);
    c.now = now;
    c.cv.notify_all();
}

std::int64_t now(ManualClockState& c) {
    std::lock_guard lock(c.mutex);
    return c.now;
}

void wait_for_sleepers(ManualClockState& c, int count) {
    std::unique_lock lock(c.mutex);
    c.cv.wait(lock, [&] { return c.sleepers >= count; });
}

}  // namespace tarn::testing

namespace tarn::testing {

std::uint64_t wait_for_sleeps(ManualClockState& c, std::uint64_t count) {
    std::unique_lock lock(c.mutex);
    c.cv.wait(lock, [&] { return c.sleeps >= count; });
    return c.sleeps;
}

}  // namespace tarn::testing
