/*
 * Drives InboundPump on a worker thread against a loopback UDP peer standing in for the server,
 * and checks what each datagram does to the session's counters and to the fake adapter. The pump's
 * end callback records the status, stops the session and counts the ending. A clear USER_COUNT
 * datagram from the server acts as a barrier, because datagrams are handled in order. Tests either
 * let the clock advance on its own, or move it by hand after waiting for the pump to reach a
 * sleep.
 */
#include "datapath/inbound_pump.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "datapath/rate_window.h"
#include "tests/support/pump_fixture.h"
#include "tests/support/udp_peer.h"

namespace tarn {
namespace {

using testing::eventually;

constexpr const char* kClient = "127.0.62.1";
constexpr const char* kServer = "127.0.62.2";
constexpr const char* kStranger = "127.0.62.3";

std::vector<std::uint8_t> bytes_of(const std::string& text) {
    return {text.begin(), text.end()};
}

struct InboundPumpTest : testing::PumpFixture {
    testing::UdpPeer server{kServer, 0};
    // Filled in by start from the bound session socket; the server peer sends its datagrams to
    // this port.
    std::uint16_t client_port = 0;
    // Incremented by the end callback on the pump thread and read on the test thread, so it is
    // atomic.
    std::atomic<int> ended{0};
    std::string status_when_ended;

    // `receive_timeout_ms` 0 keeps the receive waiting, so no failed receive
    // moves the driven clock behind the test's back.
    void start(bool auto_advance, std::uint32_t receive_timeout_ms) {
        ASSERT_GE(server.fd, 0);
        start_session(auto_advance);
        // The socket is bound before the pump starts, so the server's first datagram already has a
        // known address and port to reach.
        ASSERT_TRUE(testing::bind_loopback(s.udp_socket, kClient));
        ASSERT_TRUE(udp_set_receive_timeout(s.udp_socket, receive_timeout_ms));
        client_port = testing::local_port(s.udp_socket);
        // The callback runs on the pump thread when the session ends. It reads the status first,
        // so the test sees the message that stood at that moment.
        worker = std::thread(InboundPump, std::ref(s), make_endpoint(kServer, 5555), [this] {
            status_when_ended = read_status(s);
            s.running = false;
            ++ended;
        });
    }

    void server_sends(const std::vector<std::uint8_t>& datagram) {
        ASSERT_TRUE(server.send_to(kClient, client_port, datagram));
    }
    std::vector<std::uint8_t> encrypted(const std::vector<std::uint8_t>& payload) {
        return encrypt_packet(s, payload.data(), static_cast<std::uint32_t>(payload.size()));
    }
    // Datagrams are handled in order: once this marker has landed, so has
    // everything sent before it.
    void wait_until_handled() {
        // The marker is static, so it keeps rising across every test in the process. Starting from
        // 1001, it never repeats a count already standing, such as 42 from an earlier row; a
        // repeat would let the wait pass before the marker landed.
        static std::int32_t marker = 1000;
        ++marker;
        server_sends(bytes_of("USER_COUNT:" + std::to_string(marker)));
        ASSERT_TRUE(eventually([&] { return s.users_online.load() == marker; }));
    }
};

TEST_F(InboundPumpTest, ClassifiesEachDatagram) {
    start(/*auto_advance=*/true, 0);
    const std::string user_count = "USER_COUNT:42";
    const std::string quota =
        R"({"type":"quota_status","remaining":1000,"total_uploaded":5,"total_downloaded":6,"reset_in":3600})";
    const std::string bad_quota = R"({"type":"quota_status","remaining":"lots"})";
    const std::string usage = R"({"downloaded":0,"type":"usage_report","uploaded":0})";
    struct Row {
        const char* what;
        std::vector<std::uint8_t> datagram;
        std::vector<std::uint8_t> delivered;  // empty: nothing reaches the host
    };
    // Clear text is read only as a user count. Anything that decrypts is delivered as a packet
    // unless it is a quota status the pump accepts; a string figure makes it an ordinary packet
    // instead.
    const std::vector<Row> rows = {
        {"user count in clear", bytes_of(user_count), {}},
        {"the same bytes encrypted are a packet", encrypted(bytes_of(user_count)),
         bytes_of(user_count)},
        {"a quota status", encrypted(bytes_of(quota)), {}},
        {"a quota status with a string figure is a packet", encrypted(bytes_of(bad_quota)),
         bytes_of(bad_quota)},
        {"another JSON object is a packet", encrypted(bytes_of(usage)), bytes_of(usage)},
        {"a short datagram is dropped", std::vector<std::uint8_t>(15, 0x45), {}},
        {"an undecryptable datagram is dropped", std::vector<std::uint8_t>(40, 0x45), {}},
        {"an oversize datagram is not delivered", std::vector<std::uint8_t>(4097, 0x45), {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const auto downloaded = s.bytes_downloaded.load();
        server_sends(row.datagram);
        wait_until_handled();
        const auto delivered = testing::fake_take_delivered();
        if (row.delivered.empty()) {
            EXPECT_TRUE(delivered.empty());
            EXPECT_EQ(s.bytes_downloaded.load(), downloaded);
        } else {
            ASSERT_EQ(delivered.size(), 1u);
            EXPECT_EQ(delivered[0], row.delivered);
            // The download count grows by the decrypted payload's length, not by the datagram's
            // length.
            EXPECT_EQ(s.bytes_downloaded.load(), downloaded + row.delivered.size());
        }
    }
    // The short and the undecryptable datagram; the oversize one never
    // arrives whole, so the pump never sees it.
    EXPECT_EQ(s.dropped_undecryptable.load(), 2u);
    // What the user count and the quota status left behind.
    EXPECT_EQ(s.quota_remaining.load(), 1000u);
    EXPECT_EQ(s.quota_total_uploaded.load(), 5u);
    EXPECT_EQ(s.quota_total_downloaded.load(), 6u);
    EXPECT_EQ(s.quota_reset_in.load(), 3600);
    // The stored JSON is read under quota_mutex, which guards it against the pump thread.
    std::lock_guard lock(s.quota_mutex);
    EXPECT_EQ(s.last_quota_status, nlohmann::json::parse(quota));
}

TEST_F(InboundPumpTest, DatagramsFromOtherHostsAreDropped) {
    start(/*auto_advance=*/true, 0);
    testing::UdpPeer stranger{kStranger, 0};
    const auto payload = bytes_of("not from the server");
    ASSERT_TRUE(stranger.send_to(kClient, client_port, encrypted(payload)));
    ASSERT_TRUE(stranger.send_to(kClient, client_port, bytes_of("USER_COUNT:666")));
    server_sends(encrypted(payload));
    // The server's packet is sent last, so once it is delivered, the stranger's two datagrams have
    // already reached the pump.
    ASSERT_TRUE(eventually([&] { return FakeWintunGetCounts().delivered == 1; }));
    EXPECT_EQ(testing::fake_take_delivered().size(), 1u);
    EXPECT_NE(s.users_online.load(), 666);
    EXPECT_EQ(s.dropped_foreign.load(), 2u);
}

// The server falls silent at the start: the session ends once 11 s have
// passed since the pump started, with the liveness message standing while
// the teardown runs.
TEST_F(InboundPumpTest, SilentServerEndsTheSessionAfterElevenSeconds) {
    // With a manual clock and a 5 ms receive timeout, each receive fails after 5 ms and the pump
    // then pauses on the driven clock. Time therefore moves only when the test moves it.
    start(/*auto_advance=*/false, 5);
    const std::int64_t t0 = testing::now(*clock);
    std::uint64_t sleeps = testing::wait_for_sleeps(*clock, 1);
    // One nanosecond short of the timeout, the check that follows must still find the session
    // alive.
    testing::set_now(*clock, t0 + kLivenessTimeoutNanos - 1);
    sleeps = testing::wait_for_sleeps(*clock, sleeps + 1);  // checked, still alive
    EXPECT_EQ(ended.load(), 0);
    // The next check comes after the pause that follows a failed receive.
    testing::set_now(*clock, t0 + kLivenessTimeoutNanos - 1 + kFailedReceivePauseNanos);
    worker.join();
    EXPECT_EQ(ended.load(), 1);
    EXPECT_EQ(status_when_ended, "Disconnected: Quota reached or server unresponsive");
}

// Whatever arrives from the server refreshes liveness, even when it is then
// dropped; what never arrives whole, or comes from elsewhere, does not.
TEST_F(InboundPumpTest, LivenessIsRefreshedOnlyByDatagramsFromTheServer) {
    struct Row {
        const char* what;
        std::vector<std::uint8_t> datagram;
        bool from_server;
        bool refreshes;
    };
    // In each row the datagram is sent while the pump is paused. If it refreshes liveness at t0 +
    // 10 s, moving to t0 + the timeout leaves only the timeout less 10 s elapsed, and the session
    // lives. Otherwise the full timeout has passed since t0, and the pump ends the session.
    const Row rows[] = {
        {"5-byte datagram", std::vector<std::uint8_t>(5, 1), true, true},
        {"4,097-byte datagram", std::vector<std::uint8_t>(4097, 1), true, false},
        {"datagram from a stranger", std::vector<std::uint8_t>(32, 1), false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        start(/*auto_advance=*/false, 5);
        testing::UdpPeer stranger{kStranger, 0};
        const std::int64_t t0 = testing::now(*clock);
        std::uint64_t sleeps = testing::wait_for_sleeps(*clock, 1);
        auto& from = row.from_server ? server : stranger;
        ASSERT_TRUE(from.send_to(kClient, client_port, row.datagram));
        // This wakes the pump from its pause, so a waiting datagram is read, and liveness
        // refreshed, at t0 + 10 s.
        testing::set_now(*clock, t0 + 10'000'000'000);
        sleeps = testing::wait_for_sleeps(*clock, sleeps + 1);
        testing::set_now(*clock, t0 + kLivenessTimeoutNanos);
        if (row.refreshes) {
            testing::wait_for_sleeps(*clock, sleeps + 1);  // checked, still alive
            EXPECT_EQ(ended.load(), 0);
        } else {
            worker.join();
            EXPECT_EQ(ended.load(), 1);
        }
        stop_session();
        ended = 0;
    }
}

TEST_F(InboundPumpTest, DownloadWindowCountsPayloadBytesAndDropsOverTheLimit) {
    start(/*auto_advance=*/true, 0);
    const std::vector<std::uint8_t> packet(1500, 0x45);
    const std::int64_t window_start = s.rx_window_start.load();

    // This leaves room for exactly one 1,500-byte payload: the first packet fills the window and
    // the second goes over.
    s.rx_window_bytes = kRateWindowLimitBytes - 1500;
    server_sends(encrypted(packet));
    wait_until_handled();
    EXPECT_EQ(testing::fake_take_delivered().size(), 1u);
    EXPECT_EQ(s.bytes_downloaded.load(), 1500u);

    server_sends(encrypted(packet));
    wait_until_handled();
    EXPECT_TRUE(testing::fake_take_delivered().empty());
    EXPECT_EQ(s.bytes_downloaded.load(), 3000u);  // dropped, still counted
    EXPECT_EQ(s.dropped_over_rate_down.load(), 1u);
    // With auto-advance, the over-limit drop shows up on the clock as exactly one back-off sleep.
    EXPECT_EQ(testing::now(*clock), window_start + kOverLimitBackoffNanos);

    // At one full window after the start, the next packet opens a new window that does not count
    // it, so the window bytes read zero afterwards.
    testing::set_now(*clock, window_start + kRateWindowNanos);
    server_sends(encrypted(packet));
    wait_until_handled();
    EXPECT_EQ(testing::fake_take_delivered().size(), 1u);
    EXPECT_EQ(s.rx_window_bytes.load(), 0u);
    EXPECT_EQ(s.rx_window_start.load(), window_start + kRateWindowNanos);
}

TEST_F(InboundPumpTest, FullRingDropsThePacketButCountsIt) {
    start(/*auto_advance=*/true, 0);
    // The adapter's send ring has no free slots, so the decrypted packet cannot be queued.
    FakeWintunSetSendRingSlots(0);
    server_sends(encrypted(std::vector<std::uint8_t>(100, 0x45)));
    wait_until_handled();
    EXPECT_EQ(FakeWintunGetCounts().dropped, 1u);
    EXPECT_EQ(s.dropped_ring_full.load(), 1u);
    EXPECT_EQ(s.bytes_downloaded.load(), 100u);
}

}  // namespace
}  // namespace tarn
