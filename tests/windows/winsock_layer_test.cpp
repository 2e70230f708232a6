// The socket layer on Winsock: the same semantics the tunnel relies on as on
// Linux, whatever Winsock (or Wine's version of it) does by itself.
#include "platform/sockets.h"

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format on

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/udp_peer.h"

namespace tarn {
namespace {

// Wine binds any loopback address as 0.0.0.0 and reports 127.0.0.1 as the
// sender of everything on loopback, so the tests keep to 127.0.0.1 and meet
// nobody else's sockets through ports the system picks.
constexpr const char* kLoopback = "127.0.0.1";
constexpr std::size_t kPumpBuffer = 4096;

Ipv4Endpoint bound(SocketHandle s) {
    EXPECT_TRUE(testing::bind_loopback(s, kLoopback));
    return make_endpoint(kLoopback, testing::local_port(s));
}

struct Pair {
    SocketHandle sender = udp_open();
    SocketHandle receiver = udp_open();
    Ipv4Endpoint sender_at = bound(sender);
    Ipv4Endpoint receiver_at = bound(receiver);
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

TEST(WinsockLayer, ParsesOnlyWholeDottedDecimalText) {
    struct Case {
        std::string text;
        bool ok;
        std::uint32_t host_order;
    };
    const Case cases[] = {
        {"127.0.0.1", true, 0x7f000001},
        {"10.0.0.2", true, 0x0a000002},
        {"255.255.255.255", true, 0xffffffff},
        {"0.0.0.0", true, 0},
        {" 127.0.0.1", false, 0},
        {"127.0.0.1 ", false, 0},
        {"127.0.0.1 & calc", false, 0},
        {"256.0.0.1", false, 0},
        {"1.2.3", false, 0},
        {"localhost", false, 0},
        {"", false, 0},
        {std::string("127.0.0.1\0junk", 14), false, 0},
    };
    for (const Case& c : cases) {
        std::uint32_t address = 0xdeadbeef;
        EXPECT_EQ(parse_ipv4(c.text, &address), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(ntohl(address), c.host_order) << c.text;
        }
    }
    EXPECT_EQ(make_endpoint("not an address", 5555).address, 0u);
    EXPECT_EQ(make_endpoint("127.0.0.1", 5555).port, htons(5555));
}

TEST(WinsockLayer, OpensASocketThatChildProcessesDoNotInherit) {
    const SocketHandle s = udp_open();
    ASSERT_NE(s, kInvalidSocket);
    DWORD flags = 0;
    ASSERT_TRUE(GetHandleInformation(reinterpret_cast<HANDLE>(s), &flags));
    EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);
    socket_close(s);
}

TEST(WinsockLayer, DatagramsArriveWholeWithTheirSender) {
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
}

// Wine sends a datagram for 0.0.0.0 where Windows refuses it; the layer's own
// check makes both refuse, and nothing goes out.
TEST(WinsockLayer, SendToTheAnyAddressFailsAndNothingArrives) {
    Pair p;
    const auto d = pattern(32, 1);
    Ipv4Endpoint any = p.receiver_at;
    any.address = 0;
    EXPECT_EQ(udp_send_to(p.sender, d.data(), d.size(), any), -1);
    const Ipv4Endpoint unconverted = make_endpoint("127.0.0.1 ", ntohs(p.receiver_at.port));
    EXPECT_EQ(udp_send_to(p.sender, d.data(), d.size(), unconverted), -1);

    const std::vector<std::uint8_t> marker = {'m'};
    ASSERT_EQ(p.send(marker), 1);
    std::uint8_t buffer[kPumpBuffer];
    EXPECT_EQ(udp_receive_from(p.receiver, buffer, sizeof buffer, nullptr), 1);
    EXPECT_EQ(buffer[0], 'm');
}

// Winsock hands over the head of a long datagram with WSAEMSGSIZE; the layer
// makes that an error, and only that one datagram is lost.
TEST(WinsockLayer, OversizeDatagramIsAnErrorAndTheNextArrivesIntact) {
    Pair p;
    const auto big = pattern(kPumpBuffer + 1, 3);
    const auto next = pattern(100, 9);
    ASSERT_EQ(p.send(big), static_cast<std::int64_t>(big.size()));
    ASSERT_EQ(p.send(next), 100);
    std::uint8_t buffer[kPumpBuffer];
    Ipv4Endpoint from;
    EXPECT_EQ(udp_receive_from(p.receiver, buffer, sizeof buffer, &from), -1);
    EXPECT_EQ(WSAGetLastError(), WSAEMSGSIZE);
    ASSERT_EQ(udp_receive_from(p.receiver, buffer, sizeof buffer, &from), 100);
    EXPECT_EQ(std::vector<std::uint8_t>(buffer, buffer + 100), next);
}

TEST(WinsockLayer, ReceiveTimeoutEndsAWaitWithAnError) {
    Pair p;
    ASSERT_TRUE(udp_set_receive_timeout(p.receiver, 50));
    std::uint8_t buffer[16];
    EXPECT_EQ(udp_receive_from(p.receiver, buffer, sizeof buffer, nullptr), -1);
    ASSERT_EQ(p.send({7}), 1);
    ASSERT_TRUE(udp_set_receive_timeout(p.receiver, 0));
    EXPECT_EQ(udp_receive_from(p.receiver, buffer, sizeof buffer, nullptr), 1);
}

// A receive with no timeout on its own thread; its result when it ends.
std::future<std::int64_t> blocked_receive(SocketHandle s) {
    std::promise<std::int64_t> result;
    auto future = result.get_future();
    std::thread([s, result = std::move(result)]() mutable {
        std::uint8_t buffer[64];
        result.set_value(udp_receive_from(s, buffer, sizeof buffer, nullptr));
    }).detach();
    return future;
}

// Gives the receiver time to get into recvfrom. The outcome does not depend
// on it: a wake before the receive starts makes it answer 0 all the same.
void let_it_block(const std::future<std::int64_t>& result) {
    EXPECT_EQ(result.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
        << "the receive returned before anything woke it";
}

TEST(WinsockLayer, WakeEndsABlockedReceiveAndKeepsTheSocket) {
    const SocketHandle s = udp_open();
    bound(s);
    auto result = blocked_receive(s);
    let_it_block(result);
    socket_wake_receivers(s);
    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(result.get(), 0);
    DWORD flags = 0;
    EXPECT_TRUE(GetHandleInformation(reinterpret_cast<HANDLE>(s), &flags));  // still open
    // Later receives answer at once as well, even with a datagram waiting.
    testing::UdpPeer other(kLoopback, 0);
    ASSERT_TRUE(other.send_to(kLoopback, testing::local_port(s), {1, 2, 3}));
    std::uint8_t buffer[8];
    EXPECT_EQ(udp_receive_from(s, buffer, sizeof buffer, nullptr), 0);
    socket_close(s);
}

TEST(WinsockLayer, CloseFromAnotherThreadWakesABlockedReceiver) {
    const SocketHandle s = udp_open();
    bound(s);
    auto result = blocked_receive(s);
    let_it_block(result);
    socket_close(s);
    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(result.get(), 0);
}

}  // namespace
}  // namespace tarn
