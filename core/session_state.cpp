#include "core/session_state.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <memory>

namespace tarn {

namespace {

constexpr std::int64_t kNanosPerMilli = 1'000'000;
constexpr std::int64_t kMaxSleepMillis = 24LL * 60 * 60 * 1000;  // one day per sleep

std::int64_t steady_now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Sleepers park on one condition variable so that wake() reaches all of them.
struct SleepRoom {
    std::mutex mutex;
    std::condition_variable cv;
};

}  // namespace

Clock make_system_clock() {
    auto room = std::make_shared<SleepRoom>();
    Clock c;
    c.now = steady_now_ns;
    c.sleep_until = [room](std::int64_t deadline, const std::atomic<bool>* while_true) {
        std::unique_lock lock(room->mutex);
        for (;;) {
            if (while_true != nullptr && !while_true->load()) {
                return;
            }
            const std::int64_t now = steady_now_ns();
            if (now >= deadline) {
                return;
            }
            // Whole milliseconds, rounded up, so a sleep never ends early and
            // the loop does not spin on a sub-millisecond remainder.
            const std::int64_t left = deadline - now;
            const std::int64_t ms =
                std::min(left / kNanosPerMilli + (left % kNanosPerMilli != 0), kMaxSleepMillis);
            room->cv.wait_for(lock, std::chrono::milliseconds(ms));
        }
    };
    c.wake = [room] {
        // Taking the lock orders the caller's flag change before the sleepers'
        // re-check, so no wake-up falls between their check and their wait.
        std::lock_guard lock(room->mutex);
        room->cv.notify_all();
    };
    return c;
}

SessionState::SessionState() : clock(make_system_clock()) {
    write_server_ip(*this, kDefaultServerIp);
}

void set_status(SessionState& s, std::string_view text) {
    {
        std::lock_guard lock(s.status_mutex);
        if (s.status_text == text) {
            return;
        }
        s.status_text.assign(text);
    }
    // Outside the lock: the wake-up may take a while, and a panel reading
    // the status must not wait for it.
    note_shown_change(s);
}

void note_shown_change(SessionState& s) {
    if (!s.shown_changed.exchange(true) && s.wake_ui) {
        s.wake_ui();
    }
}

bool take_shown_change(SessionState& s) {
    return s.shown_changed.exchange(false);
}

std::string read_status(const SessionState& s) {
    std::lock_guard lock(s.status_mutex);
    return s.status_text;
}

std::string read_server_ip(const SessionState& s) {
    std::lock_guard lock(s.server_ip_mutex);
    return std::string(s.server_ip, strnlen(s.server_ip, kServerIpCapacity));
}

void write_server_ip(SessionState& s, std::string_view text) {
    std::lock_guard lock(s.server_ip_mutex);
    const std::size_t n = std::min(text.size(), kServerIpCapacity - 1);
    std::memcpy(s.server_ip, text.data(), n);
    std::memset(s.server_ip + n, 0, kServerIpCapacity - n);
}

std::int64_t monotonic_now(const SessionState& s) {
    return s.clock.now();
}

void sleep_until(const SessionState& s, std::int64_t deadline) {
    s.clock.sleep_until(deadline, nullptr);
}

void sleep_while_running(const SessionState& s, std::int64_t deadline) {
    s.clock.sleep_until(deadline, &s.running);
}

std::int64_t saturating_add(std::int64_t now, std::int64_t delta) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    return now > kMax - delta ? kMax : now + delta;
}

}  // namespace tarn
