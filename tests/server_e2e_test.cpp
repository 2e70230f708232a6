// tarn-server with real clients: the server in a namespace of its own with an
// uplink to an "internet" namespace (forwarding and masquerading set up with
// the operator's commands from the README), and two clients, each the
// client's own session code in a namespace of its own with an address of its
// own. Traffic crosses to the server and to the internet host, the server's
// figures reach the clients, a quota runs out for one client while the other
// carries on, and the ledger outlives a SIGKILL.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_support.h"

namespace tarn {
namespace {

using testing::read_file;
using testing::shell;

std::string env_or(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v != nullptr ? v : fallback;
}

// Polls `done` every 50 ms for up to `seconds`: a hang guard.
bool wait_until(const std::function<bool()>& done, int seconds) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

bool file_has(const std::string& path, const std::string& text, int seconds = 15) {
    return wait_until([&] { return read_file(path).find(text) != std::string::npos; }, seconds);
}

// A socket made inside a named network namespace; only a short-lived thread
// enters it, and the socket keeps the namespace afterwards.
int socket_in(const std::string& netns, int type) {
    int fd = -1;
    std::thread([&] {
        const int ns = open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) {
            return;
        }
        close(ns);
        fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    }).join();
    if (fd >= 0) {
        timeval limit{20, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    }
    return fd;
}

sockaddr_in address(const char* text, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, text, &a.sin_addr);
    return a;
}

std::vector<std::uint8_t> random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 r(seed);
    std::vector<std::uint8_t> v(n);
    for (auto& b : v) {
        b = static_cast<std::uint8_t>(r());
    }
    return v;
}

bool send_all(int fd, const std::vector<std::uint8_t>& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::vector<std::uint8_t> receive_exactly(int fd, std::size_t size) {
    std::vector<std::uint8_t> data(size);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = recv(fd, data.data() + done, size - done, 0);
        if (n <= 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    data.resize(done);
    return data;
}

// The last line of `text` that starts with `prefix`.
std::string last_line(const std::string& text, const std::string& prefix) {
    std::istringstream in(text);
    std::string line, found;
    while (std::getline(in, line)) {
        if (line.rfind(prefix, 0) == 0) {
            found = line;
        }
    }
    return found;
}

struct ServerEndToEnd : ::testing::Test {
    const std::string id = std::to_string(getpid());
    const std::string srv = "tarn-srv-" + id;
    const std::string inet = "tarn-inet-" + id;
    const std::vector<std::string> cli = {"tarn-cli1-" + id, "tarn-cli2-" + id};
    const std::string bin = env_or("TARN_RUNTIME_DIR", ".");
    const std::string tests = env_or("TARN_BINARY_DIR", ".") + std::string("/tests");
    testing::TempDir dir;
    std::string server_log;
    std::string server_pid;
    std::vector<std::string> client_pids = {"", ""};

    void SetUp() override {
        TARN_REQUIRE_ROOT();
        server_log = dir.path + "/server.log";
        // The server's two client links and its uplink; each client's
        // default route leads to the server, the internet host knows
        // nothing of the pool.
        std::string net = "set -e\n";
        for (const std::string& ns : {srv, inet, cli[0], cli[1]}) {
            net += "ip netns add " + ns + "\nip -n " + ns + " link set lo up\n" + "ip netns exec " +
                   ns + " sysctl -qw net.ipv6.conf.all.disable_ipv6=1\n";
        }
        for (int i = 0; i < 2; ++i) {
            const std::string n = std::to_string(i + 1);
            net += "ip link add c" + n + " netns " + cli[i] + " type veth peer name s" + n +
                   " netns " + srv + "\n" + "ip -n " + srv + " addr add 172.16." + n +
                   ".1/24 dev s" + n + "\nip -n " + srv + " link set s" + n + " up\n" + "ip -n " +
                   cli[i] + " addr add 172.16." + n + ".2/24 dev c" + n + "\nip -n " + cli[i] +
                   " link set c" + n + " up\nip -n " + cli[i] + " route add default via 172.16." +
                   n + ".1\n";
        }
        net += "ip link add up0 netns " + srv + " type veth peer name eth0 netns " + inet + "\n" +
               "ip -n " + srv + " addr add 203.0.113.1/24 dev up0\nip -n " + srv +
               " link set up0 up\n" + "ip -n " + inet +
               " addr add 203.0.113.2/24 dev eth0\nip -n " + inet + " link set eth0 up\nip -n " +
               srv + " route add default via 203.0.113.2\n";
        // The operator's forwarding, exactly as the README gives it.
        net += "ip netns exec " + srv + " sysctl net.ipv4.ip_forward=1\n" + "ip netns exec " + srv +
               " nft 'add table ip tarn; add chain ip tarn post { type nat hook postrouting "
               "priority 100; }; add rule ip tarn post ip saddr 10.9.0.0/16 oifname \"up0\" "
               "masquerade'\n";
        TARN_MUST(net);
    }

    void TearDown() override {
        for (const std::string& pid : client_pids) {
            if (!pid.empty()) {
                shell("kill " + pid + " 2>/dev/null");
            }
        }
        for (const std::string& pid : client_pids) {
            if (!pid.empty()) {
                wait_until([&] { return shell("kill -0 " + pid + " 2>/dev/null").status != 0; },
                           20);
            }
        }
        stop_server("KILL");
        for (const std::string& ns : {srv, inet, cli[0], cli[1]}) {
            shell("ip netns del " + ns + " 2>/dev/null");
        }
    }

    void start_server(const std::string& flags) {
        const auto r = shell("cd " + dir.path + " && ip netns exec " + srv + " " + bin +
                             "/tarn-server --listen 0.0.0.0 --key-dir keys --tun tarn0 " + flags +
                             " >> " + server_log + " 2>&1 & echo $!");
        server_pid = r.output.substr(0, r.output.find('\n'));
        ASSERT_TRUE(file_has(server_log, "listening on", 20)) << read_file(server_log);
    }

    void stop_server(const std::string& signal) {
        if (server_pid.empty()) {
            return;
        }
        shell("kill -" + signal + " " + server_pid + " 2>/dev/null");
        wait_until([&] { return shell("kill -0 " + server_pid + " 2>/dev/null").status != 0; }, 20);
        server_pid.clear();
    }

    std::string client_log(int i) const {
        return dir.path + "/client" + std::to_string(i) + ".log";
    }

    // Client `i` connects to `server_address` with the server's public key.
    void start_client(int i, const std::string& server_address) {
        const std::string home = dir.path + "/client" + std::to_string(i);
        TARN_MUST("mkdir -p " + home + " && cp " + dir.path + "/keys/server_public.pem " + home +
                  " && printf '#!/bin/sh\\nexit 0\\n' > " + home + "/resolvectl && chmod +x " +
                  home + "/resolvectl");
        // Behind the client's DNS commands a resolver stand-in, so they never
        // reach a resolver that serves the host.
        const auto r = shell("cd " + home + " && ip netns exec " + cli[i] + " env PATH=" + home +
                             ":$PATH TARN_DNS_STATE_DIR=" + home + "/dns " + tests +
                             "/tunnel_client --server " + server_address + " > " + client_log(i) +
                             " 2>&1 & echo $!");
        client_pids[i] = r.output.substr(0, r.output.find('\n'));
        ASSERT_TRUE(file_has(client_log(i), "status VPN Connected")) << read_file(client_log(i));
    }

    bool ping(int i, const std::string& target) {
        return shell("ip netns exec " + cli[i] + " ping -c 2 -i 0.2 -W 3 " + target).status == 0;
    }

    // Bytes both ways over TCP between client `i` and the internet host,
    // compared at both ends; the host sees the server's uplink address.
    void exchange_tcp(int i, std::size_t size) {
        const int listener = socket_in(inet, SOCK_STREAM);
        ASSERT_GE(listener, 0);
        const int on = 1;
        setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        const std::uint16_t port = static_cast<std::uint16_t>(7000 + i);
        sockaddr_in local = address("203.0.113.2", port);
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
        ASSERT_EQ(listen(listener, 1), 0);
        const int client = socket_in(cli[i], SOCK_STREAM);
        ASSERT_GE(client, 0);
        ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
        sockaddr_in peer{};
        socklen_t peer_size = sizeof peer;
        const int served = accept(listener, reinterpret_cast<sockaddr*>(&peer), &peer_size);
        ASSERT_GE(served, 0);
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
        EXPECT_STREQ(text, "203.0.113.1");

        const auto up = random_bytes(size, 10 + static_cast<unsigned>(i));
        const auto down = random_bytes(size, 20 + static_cast<unsigned>(i));
        std::vector<std::uint8_t> got_up, got_down;
        std::thread host([&] {
            got_up = receive_exactly(served, size);
            send_all(served, down);
        });
        EXPECT_TRUE(send_all(client, up));
        got_down = receive_exactly(client, size);
        host.join();
        EXPECT_TRUE(got_up == up) << got_up.size() << " of " << size << " bytes up";
        EXPECT_TRUE(got_down == down) << got_down.size() << " of " << size << " bytes down";
        close(served);
        close(client);
        close(listener);
    }

    // The server's metered figures for client `i` from its latest usage
    // report line, and the client's latest quota line, once they agree.
    bool figures_agree(int i, std::string* detail) {
        const std::string who = "usage report: 172.16." + std::to_string(i + 1) + ".2:";
        const std::regex metered("metered up ([0-9]+), down ([0-9]+)");
        const std::regex shown("uploaded=([0-9]+) downloaded=([0-9]+)");
        return wait_until(
            [&] {
                std::smatch m, c;
                std::string server_line, client_line;
                const std::string log = read_file(server_log);
                std::istringstream in(log);
                for (std::string line; std::getline(in, line);) {
                    if (line.find(who) != std::string::npos) {
                        server_line = line;
                    }
                }
                client_line = last_line(read_file(client_log(i)), "quota ");
                *detail = server_line + "\n" + client_line;
                return std::regex_search(server_line, m, metered) &&
                       std::regex_search(client_line, c, shown) && m[1] == c[1] && m[2] == c[2] &&
                       m[1] != "0";
            },
            15);
    }
};

TEST_F(ServerEndToEnd, TwoClientsReachTheServerAndTheInternetAndSeeTheServersFigures) {
    start_server("--ledger ledger.sqlite3");
    ASSERT_TRUE(file_has(server_log, "made a new 2048-bit RSA key pair"));
    start_client(0, "172.16.1.1");
    // The second client sends to the server's address on the other link,
    // so its answers must leave from that address, not the nearer one.
    start_client(1, "172.16.1.1");
    ASSERT_TRUE(file_has(client_log(0), "users 2")) << read_file(client_log(0));
    ASSERT_TRUE(file_has(client_log(1), "users 2")) << read_file(client_log(1));
    ASSERT_TRUE(file_has(server_log, "client arrived: 172.16.1.2:"));
    ASSERT_TRUE(file_has(server_log, "client arrived: 172.16.2.2:"));

    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(ping(i, "10.0.0.1")) << i;
        EXPECT_TRUE(ping(i, "203.0.113.2")) << i;
        exchange_tcp(i, 300'000);
    }
    for (int i = 0; i < 2; ++i) {
        std::string detail;
        EXPECT_TRUE(figures_agree(i, &detail)) << detail;
    }
    const std::string routes = shell("ip -n " + srv + " -4 route").output;
    EXPECT_NE(routes.find("10.0.0.0/24 dev tarn0"), std::string::npos) << routes;
    EXPECT_NE(routes.find("10.9.0.0/16 dev tarn0"), std::string::npos) << routes;

    // SIGTERM: the ledger written, the TUN gone, exit 0.
    const std::string pid = server_pid;
    shell("kill -TERM " + pid);
    ASSERT_TRUE(file_has(server_log, "stopped; TUN tarn0 removed")) << read_file(server_log);
    server_pid.clear();
    EXPECT_EQ(shell("ip -n " + srv + " link show tarn0").status, 1);
    const std::string rows = shell("sqlite3 " + dir.path +
                                   "/ledger.sqlite3 'SELECT address FROM usage ORDER BY address'")
                                 .output;
    EXPECT_EQ(rows, "172.16.1.2\n172.16.2.2\n");
}

TEST_F(ServerEndToEnd, AUsedUpQuotaSilencesOneClientWhileTheOtherCarriesOn) {
    start_server("--quota-mb 1 --ledger ledger.sqlite3");
    start_client(0, "172.16.1.1");
    start_client(1, "172.16.2.1");
    // Client 0 sends UDP to the internet host, a little at a time.
    const int sink = socket_in(inet, SOCK_DGRAM);
    const int source = socket_in(cli[0], SOCK_DGRAM);
    ASSERT_GE(sink, 0);
    ASSERT_GE(source, 0);
    sockaddr_in to = address("203.0.113.2", 9000);
    ASSERT_EQ(bind(sink, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    // Counted as they come: the socket's buffer holds fewer than were sent.
    std::size_t arrived = 0;
    std::thread counter([&] {
        std::vector<std::uint8_t> buf(2000);
        pollfd p{sink, POLLIN, 0};
        while (poll(&p, 1, 1500) == 1 && recv(sink, buf.data(), buf.size(), 0) > 0) {
            ++arrived;
        }
    });
    // Below the client's own rate limit, until the server has had enough
    // (1 MB is about 735 of these); 2,000 at most.
    const std::vector<std::uint8_t> chunk(1400, 0x77);
    for (int n = 0; n < 2000; ++n) {
        sendto(source, chunk.data(), chunk.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        std::this_thread::sleep_for(std::chrono::microseconds(1500));
        if (n % 100 == 99 && read_file(server_log).find("quota used up") != std::string::npos) {
            break;
        }
    }
    counter.join();
    close(sink);
    close(source);
    // Each datagram is a 1,428-byte packet: as many as fit in 1 MB passed
    // (734), and not one more.
    EXPECT_GE(arrived, 700u);
    EXPECT_LE(arrived * 1428, 1u << 20);

    ASSERT_TRUE(file_has(server_log, "quota used up: 172.16.1.2")) << read_file(server_log);
    ASSERT_TRUE(file_has(client_log(0), "quota remaining=0 ")) << read_file(client_log(0));
    EXPECT_FALSE(ping(0, "10.0.0.1"));
    // The client's liveness rule ends its session, 11 s after the last word.
    ASSERT_TRUE(
        file_has(client_log(0), "status Disconnected: Quota reached or server unresponsive", 25))
        << read_file(client_log(0));
    EXPECT_TRUE(file_has(client_log(0), "ended"));
    client_pids[0].clear();
    // The other client was served all along.
    EXPECT_EQ(read_file(client_log(1)).find("Disconnected"), std::string::npos);
    EXPECT_TRUE(ping(1, "203.0.113.2"));
    const std::string quota_lines = read_file(client_log(0));
    EXPECT_EQ(last_line(quota_lines, "quota ").find("quota remaining=0 "), 0u) << quota_lines;
}

TEST_F(ServerEndToEnd, TheLedgerKeepsUsageThroughASigkill) {
    start_server("--ledger ledger.sqlite3");
    start_client(0, "172.16.1.1");
    exchange_tcp(0, 200'000);
    std::string detail;
    // Past one flush and one usage report after the last traffic.
    ASSERT_TRUE(figures_agree(0, &detail)) << detail;
    std::this_thread::sleep_for(std::chrono::seconds(6));
    ASSERT_TRUE(figures_agree(0, &detail)) << detail;
    const std::regex metered("metered up ([0-9]+), down ([0-9]+)");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(detail, m, metered)) << detail;
    const std::string expected = "172.16.1.2|" + m[1].str() + "|" + m[2].str() + "\n";
    stop_server("KILL");
    const std::string query =
        "sqlite3 " + dir.path + "/ledger.sqlite3 'SELECT address, uploaded, downloaded FROM usage'";
    EXPECT_EQ(shell(query).output, expected);
    // Started again, it serves from those figures.
    start_server("--ledger ledger.sqlite3");
    EXPECT_TRUE(file_has(server_log, "(1 addresses)")) << read_file(server_log);
    stop_server("TERM");
    EXPECT_EQ(shell(query).output, expected);
}

}  // namespace
}  // namespace tarn
