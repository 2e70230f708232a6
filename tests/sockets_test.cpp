#include "platform/sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace tarn {
namespace {

// This file's own loopback address, so that parallel tests never meet.
constexpr const char* kLoopback = "127.30.3.1";
constexpr std::size_t kPumpBuffer = 4096;  // what the inbound pump receives into

// Binds a layer socket (a descriptor on this host) to kLoopback and a port of
// the kernel's choosing; returns its endpoint.
Ipv4Endpoint bind_loopback(SocketHandle s) {
    sockaddr_in here{};
    here.sin_family = AF_INET;
    inet_pton(AF_INET, kLoopback, &here.sin_addr);
    EXPECT_EQ(bind(static_cast<int>(s), reinterpret_cast<sockaddr*>(&here), sizeof here), 0);
    socklen_t size = sizeof here;
    getsockname(static_cast<int>(s), reinterpret_cast<sockaddr*>(&here), &size);
    return {here.sin_addr.s_addr, here.sin_port};
}

struct Pair {
    SocketHandle sender = udp_open();
    SocketHandle receiver = udp_open();
    Ipv4Endpoint sender_at = bind_loopback(sender);
    Ipv4Endpoint receiver_at = bind_loopback(receiver);
    Pair() { EXPECT_TRUE(udp_set_receive_timeout(receiver, 5000)); }
    ~Pair() {
        socket_close(sender);
        socket_close(receiver);
    }
    std::int64_t send(const std::vector<std::uint8_t>& d) const {
        return udp_send_to(sender, d.data(), d.size(), receiver_at);
    }
};

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        v[i] = static_cast<std::uint8_t>(seed + i * 7);
    }
    return v;
}

TEST(Sockets, LibraryStartsOnAHostWithoutOne) {
    EXPECT_TRUE(socket_library_start());
    socket_library_stop();
}

TEST(Sockets, ParsesOnlyWholeDottedDecimalText) {
    struct Case {
        std::string_view text;
        bool ok;
        std::uint8_t bytes[4];
    };
    const Case cases[] = {
        {"127.0.0.1", true, {127, 0, 0, 1}},
        {"192.168.1.254", true, {192, 168, 1, 254}},
        {"0.0.0.0", true, {0, 0, 0, 0}},
        {"255.255.255.255", true, {255, 255, 255, 255}},
        {"", false, {}},
        {"localhost", false, {}},
        {"1.2.3", false, {}},
        {"1.2.3.4.5", false, {}},
        {"256.1.1.1", false, {}},
        {"1.2.3.-4", false, {}},
        {"1.2.3.4 ", false, {}},
        {" 1.2.3.4", false, {}},
        {"0x7f.0.0.1", false, {}},
        {std::string_view("1.2.3.4\0junk", 12), false, {}},
    };
    for (const auto& c : cases) {
        std::uint32_t address = 0xdeadbeef;
        EXPECT_EQ(parse_ipv4(c.text, &address), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(std::memcmp(&address, c.bytes, 4), 0) << c.text;
        }
    }
}

TEST(Sockets, EndpointOfTextThatDoesNotConvertIsTheAnyAddress) {
    const Ipv4Endpoint good = make_endpoint("10.0.0.1", 5555);
    const std::uint8_t bytes[4] = {10, 0, 0, 1};
    EXPECT_EQ(std::memcmp(&good.address, bytes, 4), 0);
    EXPECT_EQ(ntohs(good.port), 5555);
    const Ipv4Endpoint bad = make_endpoint("vpn.example", 5555);
    EXPECT_EQ(bad.address, 0u);
    EXPECT_EQ(ntohs(bad.port), 5555);
}

TEST(Sockets, OpensABlockingSocketKeptFromChildProcesses) {
    const SocketHandle s = udp_open();
    ASSERT_NE(s, kInvalidSocket);
    const int fd = static_cast<int>(s);
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    socket_close(s);
}

TEST(Sockets, DatagramsArriveWholeWithTheirSender) {
    Pair p;
    std::uint8_t buffer[kPumpBuffer];
    for (const std::size_t size : {std::size_t{1}, std::size_t{1500}, kPumpBuffer}) {
        const auto sent = pattern(size, static_cast<std::uint8_t>(size));
        ASSERT_EQ(p.send(sent), static_cast<std::int64_t>(size));
        Ipv4Endpoint from;
        ASSERT_EQ(udp_receive_from(p.receiver, buffer, sizeof buffer, &from),
                  static_cast<std::int64_t>(size));
        EXPECT_EQ(std::vector<std::uint8_t>(buffer, buffer + size), sent);
        EXPECT_EQ(from.address, p.sender_at.address);
        EXPECT_EQ(from.port, p.sender_at.port);
    }
    // An empty datagram is a receive of 0 bytes, not an error.
    ASSERT_EQ(p.send({}), 0);
    EXPECT_EQ(udp_receive_from(p.receiver, buffer, sizeof buffer, nullptr), 0);
}

// Linux would deliver this to the host itself; the tunnel relies on it failing.
TEST(Sockets, SendToTheAnyAddressFailsAndNothingArrives) {
    Pair p;
    const auto d = pattern(32, 1);
    Ipv4Endpoint any = p.receiver_at;
    any.address = 0;
    EXPECT_EQ(udp_send_to(p.sender, d.data(), d.size(), any), -1);
    const Ipv4Endpoint unconverted = make_endpoint("127.30.3.1 ", ntohs(p.receiver_at.port));
    EXPECT_EQ(udp_send_to(p.sender, d.data(), d.size(), unconverted), -1);

    // Had either gone out, it would be first in the queue.
    const std::vector<std::uint8_t> marker = {'m'};
    ASSERT_EQ(p.send(marker), 1);
    std::uint8_t buffer[kPumpBuffer];
    EXPECT_EQ(udp_receive_from(p.receiver, buffer, sizeof buffer, nullptr), 1);
    EXPECT_EQ(buffer[0], 'm');
}

// Linux cuts a long datagram down to the buffer silently; the tunnel must
// see an error and lose only that one datagram.
TEST(Sockets, OversizeDatagramIsAnErrorAndTheNextArrivesIntact) {
    Pair p;
    const auto big = pattern(kPumpBuffer + 1, 3);
    const auto next = pattern(100, 9);
    ASSERT_EQ(p.send(big), static_cast<std::int64_t>(big.size()));
    ASSERT_EQ(p.send(next), 100);
    std::uint8_t buffer[kPumpBuffer];
    Ipv4Endpoint from;
    EXPECT_EQ(udp_receive_from(p.receiver, buffer, sizeof buffer, &from), -1);
    ASSERT_EQ(udp_receive_from(p.receiver, buffer, sizeof buffer, &from), 100);
    EXPECT_EQ(std::vector<std::uint8_t>(buffer, buffer + 100), next);
}

TEST(Sockets, ReceiveTimeoutEndsAWaitWithAnError) {
    Pair p;
    ASSERT_TRUE(udp_set_receive_timeout(p.receiver, 50));
    std::uint8_t buffer[16];
    EXPECT_EQ(udp_receive_from(p.receiver, buffer, sizeof buffer, nullptr), -1);
    // A datagram that is there is still taken after a timeout.
    ASSERT_EQ(p.send({7}), 1);
    ASSERT_TRUE(udp_set_receive_timeout(p.receiver, 0));
    EXPECT_EQ(udp_receive_from(p.receiver, buffer, sizeof buffer, nullptr), 1);
}

// Starts a receive with no timeout on its own thread and reports its result.
std::future<std::int64_t> blocked_receive(SocketHandle s) {
    std::promise<std::int64_t> result;
    auto future = result.get_future();
    std::thread([s, result = std::move(result)]() mutable {
        std::uint8_t buffer[64];
        result.set_value(udp_receive_from(s, buffer, sizeof buffer, nullptr));
    }).detach();
    return future;
}

// Waits until a thread of this process sleeps in a receive, so that the wake
// below meets a receiver that really blocks (the wait channel names it).
bool some_thread_waits_for_a_datagram() {
    for (int tries = 0; tries < 500; ++tries) {
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
            std::ifstream wchan(entry.path() / "wchan");
            std::string where;
            wchan >> where;
            if (where.find("recv") != std::string::npos ||
                where.find("wait_for_more_packets") != std::string::npos) {
                return true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(Sockets, WakeEndsABlockedReceiveAndKeepsTheSocket) {
    const SocketHandle s = udp_open();
    bind_loopback(s);
    auto result = blocked_receive(s);
    EXPECT_TRUE(some_thread_waits_for_a_datagram());
    socket_wake_receivers(s);
    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(result.get(), 0);
    EXPECT_NE(fcntl(static_cast<int>(s), F_GETFD), -1);  // still open
    // Later receives return at once as well.
    std::uint8_t buffer[8];
    EXPECT_EQ(udp_receive_from(s, buffer, sizeof buffer, nullptr), 0);
    socket_close(s);
}

TEST(Sockets, CloseFromAnotherThreadWakesABlockedReceiver) {
    const SocketHandle s = udp_open();
    bind_loopback(s);
    auto result = blocked_receive(s);
    EXPECT_TRUE(some_thread_waits_for_a_datagram());
    socket_close(s);
    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(result.get(), 0);
}

}  // namespace
}  // namespace tarn
