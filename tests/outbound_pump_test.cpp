/*
 * Runs OutboundPump on a worker thread with an auto-advancing clock, against a loopback UDP peer
 * on port 5555 standing in for the server. host_sends pushes one packet into the fake adapter and
 * returns once the pump has released it, so any datagram it produced can then be read at the peer.
 * The tests check the encrypted size, the upload counters, the one-second rate window, and packets
 * released without a send.
 */
#include "datapath/outbound_pump.h"

#include <gtest/gtest.h>

#include <vector>

#include "datapath/rate_window.h"
#include "tests/support/pump_fixture.h"
#include "tests/support/udp_peer.h"

namespace tarn {
namespace {

using testing::eventually;

constexpr const char* kServer = "127.0.61.1";

struct OutboundPumpTest : testing::PumpFixture {
    testing::UdpPeer server{kServer, 5555};

    void SetUp() override {
        ASSERT_GE(server.fd, 0);
        start_session(/*auto_advance=*/true);
        // The pump is given the server's address as text and port 5555, the port the peer is bound
        // to.
        worker = std::thread(OutboundPump, std::ref(s), std::string(kServer), std::uint16_t{5555});
    }

    // The host sends one packet into the adapter; returns once the pump has
    // handed it back, by which time its datagram (if any) has left.
    void host_sends(const std::vector<std::uint8_t>& packet) {
        // The released count before the send; one more release means the pump has finished with
        // this packet.
        const auto released = FakeWintunGetCounts().released;
        ASSERT_TRUE(FakeWintunHostSends(packet.data(), static_cast<std::uint32_t>(packet.size())));
        ASSERT_TRUE(eventually([&] { return FakeWintunGetCounts().released == released + 1; }));
    }
};

TEST_F(OutboundPumpTest, PacketLeavesAsOneEncryptedDatagramToPort5555) {
    std::vector<std::uint8_t> packet(1500);
    for (std::size_t i = 0; i < packet.size(); ++i) {
        // A varied byte pattern, so a decryption that returned the wrong bytes would not match by
        // chance.
        packet[i] = static_cast<std::uint8_t>(i * 7);
    }
    host_sends(packet);
    const auto datagram = server.receive();
    ASSERT_TRUE(datagram.has_value());
    // Each datagram is 20 bytes longer than its packet, and bytes_uploaded counts the whole
    // datagram: 1,520 here.
    EXPECT_EQ(datagram->size(), 1520u);
    EXPECT_EQ(decrypt_packet(s, datagram->data(), static_cast<std::uint32_t>(datagram->size())),
              packet);
    EXPECT_EQ(s.bytes_uploaded.load(), 1520u);
}

TEST_F(OutboundPumpTest, EmptyPacketIsReleasedUnsentAndUncounted) {
    host_sends({});
    EXPECT_FALSE(server.receive(0).has_value());
    EXPECT_EQ(s.bytes_uploaded.load(), 0u);
    // Every packet the pump took from the adapter was handed back, the empty one included.
    EXPECT_EQ(FakeWintunGetCounts().released, FakeWintunGetCounts().received);
}

// Each row moves the clock to an offset from the window's start, optionally
// fills the window, and sends one 1,500-byte packet (a 1,520-byte datagram).
TEST_F(OutboundPumpTest, UploadWindowAdmitsUpToTheLimitThenDropsUntilASecondHasPassed) {
    constexpr std::uint64_t kDatagram = 1520;
    struct Row {
        const char* what;
        std::int64_t offset_ns;
        std::int64_t preset_window_bytes;  // -1: leave as it is
        bool sent;
        std::uint64_t window_bytes_after;
        bool backed_off;
    };
    // The preset leaves room for one datagram, so the window reaches the limit exactly. 1 ms later
    // another 1,520 bytes go over; they are still added, and cost one back-off. At 1 s a new
    // window opens and this datagram is not counted in it, but the one sent 1 ms later is.
    const Row rows[] = {
        {"fills the window exactly", 0, kRateWindowLimitBytes - kDatagram, true,
         kRateWindowLimitBytes, false},
        {"one byte over: dropped after the back-off", 1'000'000, -1, false,
         kRateWindowLimitBytes + kDatagram, true},
        {"still inside the window", 989'999'999, -1, false, kRateWindowLimitBytes + 2 * kDatagram,
         true},
        {"a second later: new window, sent, not counted in it", 1'000'000'000, -1, true, 0, false},
        {"counted in the new window", 1'001'000'000, -1, true, kDatagram, false},
    };
    const std::int64_t window_start = s.tx_window_start.load();
    std::uint64_t uploaded = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        testing::set_now(*clock, window_start + row.offset_ns);
        if (row.preset_window_bytes >= 0) {
            s.tx_window_bytes = static_cast<std::uint64_t>(row.preset_window_bytes);
        }
        host_sends(std::vector<std::uint8_t>(1500, 0x45));
        uploaded += kDatagram;
        EXPECT_EQ(server.receive(row.sent ? 5000 : 0).has_value(), row.sent);
        EXPECT_EQ(s.tx_window_bytes.load(), row.window_bytes_after);
        // Dropped datagrams stay counted.
        EXPECT_EQ(s.bytes_uploaded.load(), uploaded);
        // Only the pump's back-off sleep moves the auto-advancing clock past the time the row set.
        EXPECT_EQ(testing::now(*clock) - (window_start + row.offset_ns),
                  row.backed_off ? kOverLimitBackoffNanos : 0);
    }
    EXPECT_EQ(s.tx_window_start.load(), window_start + 1'000'000'000);
    EXPECT_EQ(s.dropped_over_rate_up.load(), 2u);
}

TEST_F(OutboundPumpTest, SessionEndingAfterReceiveReleasesThePacketUnsent) {
    // The hook ends the session just as the pump takes the packet out of the adapter.
    FakeWintunOnReceive([](void* state) { static_cast<SessionState*>(state)->running = false; },
                        &s);
    host_sends(std::vector<std::uint8_t>(100, 1));
    worker.join();  // the pump ends on its own
    EXPECT_FALSE(server.receive(0).has_value());
    EXPECT_EQ(s.bytes_uploaded.load(), 0u);
    const auto counts = FakeWintunGetCounts();
    EXPECT_EQ(counts.received, 1u);
    EXPECT_EQ(counts.released, 1u);
}

}  // namespace
}  // namespace tarn
