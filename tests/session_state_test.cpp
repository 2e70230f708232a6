/*
 * Tests the shared session record: its fresh defaults, the bounded copy of the server address,
 * whole replacement of the status text, and the mark-and-wake handshake between a worker that
 * stores shown values and a panel that takes the mark before reading. It also covers saturating
 * addition and the session clock's sleeps. The handshake test runs a real thread against the
 * test's own loop, so it checks ordering under interleaving, not only single calls. The last test
 * ends a day-long sleep by clearing running and then waking the clock.
 */
#include "core/session_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <string>
#include <thread>

namespace tarn {
namespace {

TEST(SessionState, FreshRecordHoldsItsDefaults) {
    SessionState s;
    EXPECT_FALSE(s.running.load());
    EXPECT_EQ(read_status(s), "Disconnected");
    EXPECT_EQ(read_server_ip(s), kDefaultServerIp);
    EXPECT_EQ(s.default_gateway[0], '\0');
    EXPECT_EQ(s.udp_socket, kInvalidSocket);
    EXPECT_EQ(s.cipher.aes_algorithm, nullptr);
    EXPECT_EQ(s.cipher.aes_key, nullptr);
    EXPECT_EQ(s.cipher.aes_key_object, nullptr);
    EXPECT_EQ(s.cipher.aes_key_object_size, 0u);
    EXPECT_EQ(s.wintun.WintunCreateAdapter, nullptr);
    EXPECT_EQ(s.wintun.WintunCloseAdapter, nullptr);
    EXPECT_EQ(s.adapter, nullptr);
    EXPECT_EQ(s.wintun_session, nullptr);
    EXPECT_EQ(s.bytes_uploaded.load() + s.bytes_downloaded.load(), 0u);
    EXPECT_EQ(s.users_online.load(), 0);
    EXPECT_EQ(
        s.quota_remaining.load() + s.quota_total_uploaded.load() + s.quota_total_downloaded.load(),
        0u);
    EXPECT_EQ(s.quota_reset_in.load(), 0);
    EXPECT_TRUE(s.last_quota_status.is_null());
}

TEST(SessionState, ServerIpKeepsAtMost255Bytes) {
    SessionState s;
    // 300 bytes go in and 255 come back, with index 255 holding the terminator.
    write_server_ip(s, std::string(300, '7'));
    EXPECT_EQ(read_server_ip(s), std::string(255, '7'));
    EXPECT_EQ(s.server_ip[255], '\0');
    write_server_ip(s, "10.1.2.3");
    EXPECT_EQ(read_server_ip(s), "10.1.2.3");
}

TEST(SessionState, StatusIsReplacedWhole) {
    SessionState s;
    set_status(s, "netsh failed: line one\nline two\n");
    EXPECT_EQ(read_status(s), "netsh failed: line one\nline two\n");
}

TEST(SessionState, ShownChangesWakeThePanelOnceUntilItTakesThem) {
    SessionState s;
    int wakes = 0;
    s.wake_ui = [&wakes] { ++wakes; };
    EXPECT_FALSE(take_shown_change(s));

    // Three changes before any take leave wakes at 1: once the mark is set, later changes do not
    // wake again.
    set_status(s, "Starting VPN...");
    set_status(s, "VPN Connected");
    note_shown_change(s);
    EXPECT_EQ(wakes, 1) << "one wake-up for a burst of changes";
    EXPECT_TRUE(take_shown_change(s));
    EXPECT_FALSE(take_shown_change(s));

    // Storing the text already held leaves the mark clear and wakes unchanged.
    set_status(s, "VPN Connected");
    EXPECT_EQ(wakes, 1) << "the same text again changes nothing shown";
    EXPECT_FALSE(take_shown_change(s));
    set_status(s, "Disconnected");
    EXPECT_EQ(wakes, 2);
    EXPECT_TRUE(take_shown_change(s));

    // Nobody waiting: marks are still kept.
    SessionState quiet;
    // quiet has no wake_ui set, yet the change is still marked.
    set_status(quiet, "Disconnected: Quota reached or server unresponsive");
    EXPECT_TRUE(take_shown_change(quiet));
}

// The panel takes the mark, then reads; a worker stores, then marks. However
// the two interleave, the last value stored is read in some frame, and the
// wake-ups never outnumber the frames they ask for.
TEST(SessionState, NoShownChangeIsLostBetweenTheWorkerAndThePanel) {
    constexpr std::int32_t kLast = 20000;
    SessionState s;
    std::atomic<int> wakes{0};
    s.wake_ui = [&wakes] { wakes.fetch_add(1); };
    std::atomic<bool> done{false};
    std::thread pump([&] {
        for (std::int32_t i = 1; i <= kLast; ++i) {
            s.users_online.store(i);
            note_shown_change(s);
        }
        done = true;
    });
    std::int32_t shown = 0;
    int frames = 0;
    for (;;) {
        // done is read before the take. If it was already true, the pump's last store and mark
        // came first, so this take or an earlier one sees kLast.
        const bool finished = done.load();
        if (take_shown_change(s)) {
            ++frames;
            shown = s.users_online.load();
        }
        if (finished && shown == kLast) {
            break;
        }
        // Finished, no mark pending and kLast never read would mean the final note was lost.
        ASSERT_FALSE(finished && !s.shown_changed.load() && shown != kLast)
            << "the last count, " << kLast << ", was stored but left unmarked";
    }
    pump.join();
    EXPECT_EQ(shown, kLast);
    // A wake comes only when a mark is set while clear, and each frame clears one, so at most the
    // one still-pending mark is unmatched.
    EXPECT_LE(wakes.load(), frames + 1);
}

TEST(SessionState, SaturatingAddHoldsAtTheTop) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    EXPECT_EQ(saturating_add(5, 10), 15);
    EXPECT_EQ(saturating_add(kMax - 3, 10), kMax);
    // 5'000'000'000 is past the 32-bit range, so the arguments are 64-bit.
    EXPECT_EQ(saturating_add(kMax, 5'000'000'000), kMax);
}

TEST(SessionClock, SleepEndsAtTheDeadline) {
    SessionState s;
    const std::int64_t start = monotonic_now(s);
    // Clock values are nanoseconds: 2'000'000 is 2 ms.
    sleep_until(s, start + 2'000'000);  // 2 ms
    EXPECT_GE(monotonic_now(s), start + 2'000'000);
    sleep_until(s, start - 1);  // a deadline already past returns at once
}

// A sleeper bound to `running` leaves a day-long wait as soon as the session
// ends; this is what lets Disconnect wait for the usage reporter.
TEST(SessionClock, SleepWhileRunningEndsWhenTheSessionEnds) {
    SessionState s;
    s.running = true;
    std::atomic<bool> left{false};
    std::thread sleeper([&] {
        // 86'400'000'000'000 ns is one day; saturating_add keeps the deadline from overflowing.
        sleep_while_running(s, saturating_add(monotonic_now(s), 86'400'000'000'000));
        left = true;
    });
    s.running = false;
    // After running is cleared, waking the clock makes the sleeper recheck running and return.
    s.clock.wake();
    sleeper.join();
    EXPECT_TRUE(left.load());
}

}  // namespace
}  // namespace tarn
