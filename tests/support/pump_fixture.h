/*
 * Gives each pump test a SessionState with the real cipher, a loopback UDP socket, the linked-in
 * fake adapter and a manual clock, while the test itself starts worker. start_session resets the
 * fake first, so queues and counts from an earlier test do not carry over. stop_session tears down
 * in a fixed order: clear running, wake the clock and socket receivers so the worker returns, join
 * it, then end the adapter session, close the adapter and socket, and release the cipher. TearDown
 * runs it whether or not the test called it.
 */
#pragma once
// A live session for one pump: the real cipher, a real UDP socket on
// loopback, the in-memory adapter and a clock the test drives.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "core/packet_cipher.h"
#include "core/session_state.h"
#include "platform/sockets.h"
#include "tests/support/manual_clock.h"
#include "tests/support/memory_adapter.h"
#include "tests/support/test_support.h"

namespace tarn::testing {

struct PumpFixture : ::testing::Test {
    SessionState s;
    std::shared_ptr<ManualClockState> clock;
    std::thread worker;

    void start_session(bool auto_advance) {
        FakeWintunReset();
        clock = install_manual_clock(s, auto_advance);
        ASSERT_TRUE(open_cipher(s));
        s.udp_socket = udp_open();
        ASSERT_NE(s.udp_socket, kInvalidSocket);
        s.wintun = fake_wintun_api();
        s.adapter = s.wintun.WintunCreateAdapter(u"VududuVAR", u"VPN", nullptr);
        s.wintun_session = s.wintun.WintunStartSession(s.adapter, 0x400000);
        s.running = true;
        // Both rate windows start at the manual clock's time, so elapsed time is measured only in
        // what the test advances.
        s.tx_window_start = now(*clock);
        s.rx_window_start = now(*clock);
    }

    void stop_session() {
        s.running = false;
        // Wakes a worker asleep on the clock so it sees running is false.
        s.clock.wake();
        if (s.udp_socket != kInvalidSocket) {
            socket_wake_receivers(s.udp_socket);
        }
        if (worker.joinable()) {
            worker.join();
        }
        if (s.wintun_session != nullptr) {
            // Ending the session only after the join means no pump thread is inside Receive or
            // Send when the fake frees it.
            s.wintun.WintunEndSession(s.wintun_session);
            s.wintun_session = nullptr;
        }
        if (s.adapter != nullptr) {
            s.wintun.WintunCloseAdapter(s.adapter);
            s.adapter = nullptr;
        }
        if (s.udp_socket != kInvalidSocket) {
            socket_close(s.udp_socket);
            s.udp_socket = kInvalidSocket;
        }
        release_cipher(s);
    }

    void TearDown() override { stop_session(); }
};

}  // namespace tarn::testing
