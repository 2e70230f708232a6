// Many sessions in a row with traffic flowing, half of them ended by the
// inbound pump's liveness check racing a Disconnect from the panel. Meant to
// run under ThreadSanitizer and AddressSanitizer as much as in the plain
// build: no race, no use after release, and nothing left behind.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <thread>

#include "core/packet_cipher.h"
#include "datapath/inbound_pump.h"
#include "session/connect.h"
#include "session/disconnect.h"
#include "session/workers.h"
#include "tests/support/session_fixture.h"

namespace tarn {
namespace {

// The system clock, shifted by an offset the test can jump forward to make
// the server look silent for longer than it really was.
std::shared_ptr<std::atomic<std::int64_t>> install_jumping_clock(SessionState& s) {
    auto offset = std::make_shared<std::atomic<std::int64_t>>(0);
    Clock base = make_system_clock();
    s.clock.now = [base, offset] { return base.now() + offset->load(); };
    s.clock.sleep_until = [base, offset](std::int64_t deadline, const std::atomic<bool>* flag) {
        base.sleep_until(deadline - offset->load(), flag);
    };
    s.clock.wake = base.wake;
    return offset;
}

struct SessionStress : testing::SessionFixture {};

TEST_F(SessionStress, TwoHundredSessionsWithTrafficLeaveNothingBehind) {
    TARN_MUST("ip tuntap add dev VududuVAR mode tun && ip link set VududuVAR up");
    const auto offset = install_jumping_clock(s);

    // The server answers every datagram with a packet and, now and then, a
    // user count, until it is told to fall silent.
    SessionState server_cipher;
    ASSERT_TRUE(open_cipher(server_cipher));
    std::atomic<bool> serving{true};
    std::atomic<bool> silent{false};
    std::thread server_thread([&] {
        const std::vector<std::uint8_t> reply(200, 0x45);
        int n = 0;
        while (serving.load()) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            std::uint8_t buf[4096];
            pollfd p{server->fd, POLLIN, 0};
            if (poll(&p, 1, 20) != 1) {
                continue;
            }
            if (recvfrom(server->fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from),
                         &len) <= 0 ||
                silent.load()) {
                continue;
            }
            const auto datagram = ++n % 10 == 0
                                      ? std::vector<std::uint8_t>{'U', 'S', 'E', 'R', '_', 'C',
                                                                  'O', 'U', 'N', 'T', ':', '7'}
                                      : encrypt_packet(server_cipher, reply.data(), 200);
            sendto(server->fd, datagram.data(), datagram.size(), 0,
                   reinterpret_cast<sockaddr*>(&from), len);
        }
    });

    const int threads_before = testing::running_threads();
    const int descriptors_before = testing::open_descriptors();
    std::mt19937 random(12345);
    const std::vector<std::uint8_t> packet(300, 0x45);

    for (int cycle = 0; cycle < 200; ++cycle) {
        SCOPED_TRACE(cycle);
        silent = false;
        connect_now();
        ASSERT_EQ(read_status(s), "VPN Connected");
        for (int i = 0; i < 5; ++i) {
            fake.host_sends(packet.data(), static_cast<std::uint32_t>(packet.size()));
        }
        if (cycle % 2 == 1) {
            // Silence plus a clock 12 s ahead: the inbound pump's next failed
            // receive ends the session, racing the panel's Disconnect below.
            silent = true;
            offset->fetch_add(12'000'000'000);
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 30'000));
        }
        disconnect(s);
        commands->take();
    }
    wait_for_earlier_workers(s);
    EXPECT_FALSE(s.running.load());
    EXPECT_EQ(s.wintun_session, nullptr);
    EXPECT_EQ(s.cipher.aes_key, nullptr);

    serving = false;
    server_thread.join();
    release_cipher(server_cipher);
    EXPECT_EQ(testing::running_threads(), threads_before - 1);  // the server thread is gone too
    EXPECT_EQ(testing::open_descriptors(), descriptors_before);
    const FakeWintunCounts counts = fake.counts();
    EXPECT_EQ(counts.sessions, 200u);
    EXPECT_EQ(counts.sessions_ended, 200u);
    EXPECT_EQ(counts.released, counts.received);
}

}  // namespace
}  // namespace tarn
