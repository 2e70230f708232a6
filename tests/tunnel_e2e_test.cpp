// The whole client over a real network: a server namespace joined to the
// test's own namespace by a veth, the tunnel peer serving there with a TUN of
// its own, and the client connecting with the real adapter library and the
// real netsh and route translators. Traffic crosses the tunnel both ways and
// its bytes are compared at both ends; Disconnect leaves the routing table as
// it found it.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/command_runner.h"
#include "platform/dynlib.h"
#include "session/connect.h"
#include "session/disconnect.h"
#include "session/workers.h"
#include "tests/host_netns_support.h"
#include "tests/support/session_fixture.h"
#include "tests/support/test_support.h"

namespace tarn {
namespace {

using testing::run_output;

std::string env_or(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v != nullptr ? v : fallback;
}

bool wait_for_text(const std::string& path, const std::string& text) {
    return testing::eventually(
        [&] { return testing::read_file(path).find(text) != std::string::npos; });
}

// A UDP socket created inside another network namespace. Only a short-lived
// thread enters the namespace; the socket keeps it afterwards.
int udp_socket_in(const std::string& netns, const std::string& address, std::uint16_t port) {
    int fd = -1;
    std::thread([&] {
        const int ns = open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) {
            return;
        }
        close(ns);
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        inet_pton(AF_INET, address.c_str(), &a.sin_addr);
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(fd);
            fd = -1;
        }
    }).join();
    return fd;
}

std::vector<std::uint8_t> receive(int fd, sockaddr_in* from) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10'000) != 1) {
        return {};
    }
    std::vector<std::uint8_t> buf(65536);
    socklen_t len = sizeof *from;
    const ssize_t n =
        recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(from), &len);
    buf.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return buf;
}

std::vector<std::uint8_t> random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 r(seed);
    std::vector<std::uint8_t> v(n);
    for (auto& b : v) {
        b = static_cast<std::uint8_t>(r());
    }
    return v;
}

struct TunnelEndToEnd : ::testing::Test {
    std::string server_ns = "tarn-e2e-" + std::to_string(getpid());
    testing::TempDir dir;
    std::string peer_log;

    void SetUp() override {
        TARN_REQUIRE_ROOT();
        ASSERT_EQ(chdir(dir.path.c_str()), 0);
        EVP_PKEY* key = testing::test_server_key();
        ASSERT_TRUE(testing::write_file("server_public.pem", testing::public_pem(key)));
        ASSERT_TRUE(testing::write_file("server_private.pem", testing::private_pem(key)));
        peer_log = dir.path + "/peer.log";

        const std::string ns = server_ns;
        TARN_MUST(
            "sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1");
        TARN_MUST("ip netns add " + ns);
        TARN_MUST(
            "ip netns exec " + ns +
            " sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1");
        // A namespace goes some time after its removal, and its end of an
        // earlier test's veth with it.
        std::system("ip link del tarn-cli 2>/dev/null");
        TARN_MUST("ip link add tarn-cli type veth peer name tarn-srv netns " + ns);
        TARN_MUST(
            "ip addr add 192.0.2.2/24 dev tarn-cli && ip link set tarn-cli up && "
            "ip route add default via 192.0.2.1");
        TARN_MUST("ip -n " + ns + " link set lo up && ip -n " + ns +
                  " addr add 192.0.2.1/24 dev tarn-srv && ip -n " + ns + " link set tarn-srv up");
        const std::string peer = env_or("TARN_BINARY_DIR", ".") + std::string("/tests/tunnel_peer");
        TARN_MUST("ip netns exec " + ns + " " + peer +
                  " --listen 192.0.2.1 --key server_private.pem --tun tarnpeer --user-count 3 "
                  "--quota '{\"type\":\"quota_status\",\"remaining\":1000,\"reset_in\":59}' > " +
                  peer_log + " 2>&1 & echo $! > peer.pid");
        ASSERT_TRUE(wait_for_text(peer_log, "ready")) << testing::read_file(peer_log);
        TARN_MUST("ip -n " + ns + " addr add 10.0.0.1/24 dev tarnpeer && ip -n " + ns +
                  " link set tarnpeer up");
        // The client runs the translators installed beside it; behind them a
        // resolver stand-in, so the DNS commands never reach a resolver that
        // serves the host outside the namespace.
        testing::remove_dns_records();
        ASSERT_TRUE(testing::write_file(dir.path + "/resolvectl", "#!/bin/sh\nexit 0\n"));
        TARN_MUST("chmod +x " + dir.path + "/resolvectl");
        ASSERT_TRUE(put_first_on_path(dir.path));
        ASSERT_TRUE(put_first_on_path(env_or("TARN_RUNTIME_DIR", ".") + std::string("/libexec")));
    }

    void TearDown() override {
        std::system("kill $(cat peer.pid) 2>/dev/null");
        std::system("ip link del tarn-cli 2>/dev/null");
        std::system(("ip netns del " + server_ns + " 2>/dev/null").c_str());
        testing::remove_dns_records();
    }
};

TEST_F(TunnelEndToEnd, TrafficCrossesTheTunnelAndDisconnectRestoresTheRoutes) {
    const std::string routes_before = run_output("ip -4 route show table main");

    SessionState s;
    write_server_ip(s, "192.0.2.1");
    ConnectOptions options;
    options.wintun_library = env_or("TARN_RUNTIME_DIR", ".") + std::string("/libwintun.so");
    connect_with(s, read_server_ip(s), 5555, options);
    ASSERT_EQ(read_status(s), "VPN Connected");
    ASSERT_TRUE(wait_for_text(peer_log, "key ok")) << testing::read_file(peer_log);

    const std::string routes = run_output("ip -4 route show table main");
    for (const char* expected : {
             "default via 10.0.0.1 dev VududuVAR metric 1",
             "0.0.0.0/1 via 10.0.0.1 dev VududuVAR metric 6",
             "128.0.0.0/1 via 10.0.0.1 dev VududuVAR metric 6",
             "10.0.0.1 dev VududuVAR",
             "192.0.2.1 via 192.0.2.1 dev tarn-cli metric 5",
             "10.0.0.0/24 dev VududuVAR proto kernel scope link src 10.0.0.2",
         }) {
        EXPECT_NE(routes.find(expected), std::string::npos) << expected << "\n" << routes;
    }

    // The server's figures arrive through the inbound pump.
    testing::eventually(
        [&] { return s.users_online.load() == 3 && s.quota_reset_in.load() == 59; });
    EXPECT_EQ(s.users_online.load(), 3);
    EXPECT_EQ(s.quota_remaining.load(), 1000u);

    EXPECT_EQ(std::system("ping -c 3 -i 0.2 -W 5 10.0.0.1 > /dev/null"), 0);

    // A UDP exchange through the tunnel, its bytes compared at both ends.
    const int server = udp_socket_in(server_ns, "10.0.0.1", 7777);
    ASSERT_GE(server, 0);
    const int client = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(7777);
    inet_pton(AF_INET, "10.0.0.1", &to.sin_addr);
    const auto question = random_bytes(1200, 1);
    ASSERT_EQ(sendto(client, question.data(), question.size(), 0, reinterpret_cast<sockaddr*>(&to),
                     sizeof to),
              static_cast<ssize_t>(question.size()));
    sockaddr_in from{};
    EXPECT_EQ(receive(server, &from), question);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    EXPECT_STREQ(text, "10.0.0.2");
    const auto answer = random_bytes(1400, 2);
    sendto(server, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from),
           sizeof from);
    sockaddr_in back{};
    EXPECT_EQ(receive(client, &back), answer);
    close(client);
    close(server);
    EXPECT_GT(s.bytes_uploaded.load(), 1200u);
    EXPECT_GE(s.bytes_downloaded.load(), 1400u);

    disconnect(s);
    wait_for_earlier_workers(s);
    EXPECT_EQ(read_status(s), "Disconnected");
    EXPECT_EQ(run_output("ip -4 route show table main"), routes_before);
    EXPECT_EQ(run_output("ip link show VududuVAR 2>/dev/null"), "");
}

// Connects to the peer with the real adapter library; true once the session
// is up and a ping crosses the tunnel.
::testing::AssertionResult connect_and_ping(SessionState& s) {
    write_server_ip(s, "192.0.2.1");
    ConnectOptions options;
    options.wintun_library = env_or("TARN_RUNTIME_DIR", ".") + std::string("/libwintun.so");
    connect_with(s, read_server_ip(s), 5555, options);
    if (read_status(s) != "VPN Connected") {
        return ::testing::AssertionFailure() << "status: " << read_status(s);
    }
    if (std::system("ping -c 2 -i 0.2 -W 5 10.0.0.1 > /dev/null") != 0) {
        return ::testing::AssertionFailure() << "no ping through the tunnel; routes:\n"
                                             << run_output("ip -4 route show table main");
    }
    return ::testing::AssertionSuccess();
}

// A default route without a gateway (a point-to-point link, another tunnel):
// the server is reached on that link alone, so the host route to it must be
// on-link, or the server's own datagrams go into the tunnel.
TEST_F(TunnelEndToEnd, ADefaultRouteWithoutAGatewayKeepsTheServerOnItsLink) {
    TARN_MUST(
        "ip route del default && ip addr flush dev tarn-cli && "
        "ip addr add 192.0.2.2/32 dev tarn-cli && ip route add default dev tarn-cli");
    const std::string routes_before = run_output("ip -4 route show table main");

    SessionState s;
    EXPECT_TRUE(connect_and_ping(s));
    EXPECT_STREQ(s.default_gateway, "192.0.2.2");
    const std::string routes = run_output("ip -4 route show table main");
    EXPECT_NE(routes.find("192.0.2.1 dev tarn-cli scope link metric 5"), std::string::npos)
        << routes;

    disconnect(s);
    wait_for_earlier_workers(s);
    EXPECT_EQ(run_output("ip -4 route show table main"), routes_before);
}

// An adapter made beforehand (persistent) and up: the tunnel's default route
// and host route stay on it after Disconnect, but the host must not send its
// traffic into a link that nobody reads, and the next Connect must find the
// physical gateway again.
TEST_F(TunnelEndToEnd, APersistentAdapterFoundUpGivesTheHostBackAfterDisconnect) {
    // The physical default route with the metric a DHCP client gives it, so
    // the tunnel's own default route (metric 1) would win while it counts.
    TARN_MUST(
        "ip route del default && ip route add default via 192.0.2.1 dev tarn-cli metric 100 && "
        "ip tuntap add dev VududuVAR mode tun && ip link set VududuVAR up");
    struct Removal {
        ~Removal() { std::system("ip tuntap del dev VududuVAR mode tun 2>/dev/null"); }
    } removal;
    const std::string outside = "ip -4 route get 203.0.113.9";
    const std::string way_out = run_output(outside);
    ASSERT_NE(way_out.find("via 192.0.2.1 dev tarn-cli"), std::string::npos) << way_out;

    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE("Connect number " + std::to_string(round));
        SessionState s;
        EXPECT_TRUE(connect_and_ping(s));
        EXPECT_STREQ(s.default_gateway, "192.0.2.1");
        disconnect(s);
        wait_for_earlier_workers(s);
        // The kernel takes the link's carrier away a moment after the last
        // holder lets go, not at once.
        EXPECT_TRUE(testing::eventually([&] { return run_output(outside) == way_out; }))
            << run_output(outside) << run_output("ip -4 route show table main");
    }
}

// Disconnect wakes an idle outbound pump out of the adapter's receive wait
// instead of waiting it out, and ends the session only after the pump has
// left. The library's build for tests raises the wait to a minute, far
// beyond the hang guard.
TEST_F(TunnelEndToEnd, DisconnectDoesNotWaitOutAnIdleReceive) {
    const std::string test_build = env_or("TARN_BINARY_DIR", ".") + std::string("/tests/") +
                                   shared_library_file_name("wintun-test");
    SharedLibrary* library = load_shared_library(test_build);
    ASSERT_NE(library, nullptr);
    auto* set_wait = reinterpret_cast<void (*)(int)>(
        shared_library_symbol(library, "TarnWintunTestSetReceiveWait"));
    ASSERT_NE(set_wait, nullptr);
    set_wait(60'000);

    SessionState s;
    write_server_ip(s, "192.0.2.1");
    ConnectOptions options;
    options.wintun_library = test_build;
    connect_with(s, read_server_ip(s), 5555, options);
    set_wait(0);
    ASSERT_EQ(read_status(s), "VPN Connected");

    std::atomic<bool> done{false};
    std::thread teardown([&] {
        disconnect(s);
        done = true;
    });
    EXPECT_TRUE(testing::eventually([&] { return done.load(); }))
        << "Disconnect waited for the pump's receive";
    teardown.join();
    wait_for_earlier_workers(s);
    EXPECT_EQ(read_status(s), "Disconnected");
}

}  // namespace
}  // namespace tarn
