/*
 * Runs UsageReporter on a worker thread over a fixture session whose clock only moves when a test
 * sets it, and reads its encrypted UDP reports at local peers. Each test waits until the reporter
 * is asleep on the clock, then sets the time or ends the session, so every step is decided by the
 * test rather than by real time.
 */
#include "control/usage_reporter.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/pump_fixture.h"
#include "tests/support/udp_peer.h"

namespace tarn {
namespace {

// Two peers on distinct loopback addresses but the same port, so a changed server field shows up
// as a datagram arriving at the other one.
struct UsageReporterTest : testing::PumpFixture {
    testing::UdpPeer first_server{"127.0.63.1", 5555};
    testing::UdpPeer second_server{"127.0.63.2", 5555};

    void SetUp() override {
        ASSERT_GE(first_server.fd, 0);
        ASSERT_GE(second_server.fd, 0);
        start_session(/*auto_advance=*/false);
        write_server_ip(s, "127.0.63.1");
    }

    // An empty string means no datagram came within the timeout.
    std::string report_from(testing::UdpPeer& server, int timeout_ms = 5000) {
        const auto datagram = server.receive(timeout_ms);
        if (!datagram) {
            return {};
        }
        const auto text =
            decrypt_packet(s, datagram->data(), static_cast<std::uint32_t>(datagram->size()));
        return {text.begin(), text.end()};
    }
};

TEST_F(UsageReporterTest, ReportsAtOnceThenEveryFiveSecondsToTheFieldsAddress) {
    const std::int64_t t0 = testing::now(*clock);
    worker = std::thread(UsageReporter, std::ref(s));

    // The first report leaves at once: 51 bytes of text in an 80-byte datagram.
    const auto first = first_server.receive();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->size(), 80u);
    const auto text = decrypt_packet(s, first->data(), 80);
    EXPECT_EQ(std::string(text.begin(), text.end()),
              R"({"downloaded":0,"type":"usage_report","uploaded":0})");

    // The counters change only once the reporter sleeps, so the report at the five-second mark
    // must carry them. At 4'999'999'999 ns it is 1 ns short of five seconds and nothing may leave.
    testing::wait_for_sleeps(*clock, 1);
    s.bytes_uploaded = 1520;
    s.bytes_downloaded = 1500;
    testing::set_now(*clock, t0 + 4'999'999'999);
    EXPECT_EQ(report_from(first_server, 50), "");
    testing::set_now(*clock, t0 + 5'000'000'000);
    EXPECT_EQ(report_from(first_server),
              R"({"downloaded":1500,"type":"usage_report","uploaded":1520})");

    // An edit of the field sends the next report to the new address.
    testing::wait_for_sleeps(*clock, 2);
    write_server_ip(s, "127.0.63.2");
    testing::set_now(*clock, t0 + 10'000'000'000);
    EXPECT_NE(report_from(second_server), "");
    // With a timeout of 0, this checks that nothing went to the old address.
    EXPECT_FALSE(first_server.receive(0).has_value());
}

TEST_F(UsageReporterTest, EndsAtOnceWhenTheSessionEnds) {
    worker = std::thread(UsageReporter, std::ref(s));
    ASSERT_TRUE(first_server.receive().has_value());
    testing::wait_for_sleeps(*clock, 1);
    // The wake ends the reporter's sleep so it sees running cleared, without waiting for the next
    // five-second mark.
    s.running = false;
    s.clock.wake();
    worker.join();  // without the clock having moved
    EXPECT_FALSE(first_server.receive(0).has_value());
}

}  // namespace
}  // namespace tarn
