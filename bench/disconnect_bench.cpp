// How long Disconnect takes, from the panel's button to "Disconnected": the
// route commands through the shell and the client's own `route`, waking and
// waiting for the three workers, and closing the socket, the real adapter
// (with its DNS taken back) and the cipher. Each round Connects to a tunnel
// server on 127.0.0.1:5555 played by this program, lets the session run,
// then times one Disconnect with the steady clock; half the rounds with the
// tunnel idle, half with traffic flowing through it (datagrams to 10.0.0.1
// that the server sends back).
//
// It changes links and routes, so it runs as root in a network namespace of
// its own, which it checks is fresh (only "lo"):
//   scripts/measure-disconnect.sh [--rounds N] [--run-ms M]
//   disconnect_bench --bin DIR [--rounds N] [--run-ms M]
// DIR holds the client's libwintun.so and libexec/ (build/default/bin).

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/packet_cipher.h"
#include "platform/command_runner.h"
#include "platform/dynlib.h"
#include "platform/sockets.h"
#include "session/connect.h"
#include "session/disconnect.h"
#include "session/host_network.h"
#include "session/workers.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kServerAddress = "127.0.0.1";
constexpr std::uint16_t kServerPort = 5555;
constexpr std::uint16_t kTrafficPort = 9000;
constexpr std::uint32_t kFarEnd = 0x0A000001;  // 10.0.0.1, reached only through the tunnel
constexpr auto kTrafficGap = std::chrono::milliseconds(2);

double ms_since(Clock::time_point start, Clock::time_point end) {
    return std::chrono::duration<double, std::milli>(end - start).count();
}

// What the adapter's end and close cost, timed around the library's own entry
// points: the bench puts these in place of the ones Connect resolved.
WINTUN_END_SESSION_FUNC g_end_session = nullptr;
WINTUN_CLOSE_ADAPTER_FUNC g_close_adapter = nullptr;
std::atomic<double> g_adapter_ms{0};

void timed_end_session(WINTUN_SESSION_HANDLE session) {
    const auto t0 = Clock::now();
    g_end_session(session);
    g_adapter_ms.store(g_adapter_ms.load() + ms_since(t0, Clock::now()));
}

void timed_close_adapter(WINTUN_ADAPTER_HANDLE adapter) {
    const auto t0 = Clock::now();
    g_close_adapter(adapter);
    g_adapter_ms.store(g_adapter_ms.load() + ms_since(t0, Clock::now()));
}

bool run(const std::string& command) {
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "disconnect_bench: failed: %s\n", command.c_str());
        return false;
    }
    return true;
}

bool write_text(const std::string& path, const std::string& text) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) {
        return false;
    }
    const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    return std::fclose(f) == 0 && ok;
}

std::string read_text(const std::string& path) {
    std::string text;
    FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) {
        return text;
    }
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        text.append(buf, n);
    }
    std::fclose(f);
    return text;
}

// Only a namespace that holds nothing but its loopback may be changed.
bool namespace_is_fresh() {
    struct if_nameindex* names = if_nameindex();
    if (names == nullptr) {
        return false;
    }
    bool fresh = true;
    for (const struct if_nameindex* i = names; i->if_index != 0; ++i) {
        fresh = fresh && std::strcmp(i->if_name, "lo") == 0;
    }
    if_freenameindex(names);
    return fresh;
}

// The tunnel server: the first datagram from a new client port is its key
// datagram; a usage report is counted; a tunnelled packet goes back with its
// addresses swapped, as an answer from the far end (the checksums hold, as
// both are sums over the two addresses alike).
struct Server {
    int fd = -1;
    tarn::SessionState cipher;  // only its cipher handles are used
    std::atomic<bool> stop{false};
    std::atomic<int> keys{0};
    std::atomic<int> reports{0};
    std::atomic<int> echoed{0};
    std::thread thread;

    bool start() {
        if (!tarn::open_cipher(cipher)) {
            return false;
        }
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(kServerPort);
        inet_pton(AF_INET, kServerAddress, &a.sin_addr);
        timeval tv{0, 100000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
            std::perror("disconnect_bench: server bind");
            return false;
        }
        thread = std::thread([this] { serve(); });
        return true;
    }

    void serve() {
        std::vector<std::uint8_t> buf(65536);
        std::uint16_t client_port = 0;
        while (!stop.load()) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n =
                recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n <= 0) {
                continue;
            }
            if (from.sin_port != client_port) {
                client_port = from.sin_port;
                ++keys;
                continue;
            }
            std::vector<std::uint8_t> plain =
                tarn::decrypt_packet(cipher, buf.data(), static_cast<std::uint32_t>(n));
            if (plain.empty()) {
                continue;
            }
            if (plain.front() == '{') {
                ++reports;
                continue;
            }
            if (plain.size() < 20 || (plain[0] >> 4) != 4) {
                continue;
            }
            std::swap_ranges(plain.begin() + 12, plain.begin() + 16, plain.begin() + 16);
            const std::vector<std::uint8_t> answer = tarn::encrypt_packet(
                cipher, plain.data(), static_cast<std::uint32_t>(plain.size()));
            if (sendto(fd, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from),
                       len) > 0) {
                ++echoed;
            }
        }
    }

    ~Server() {
        stop = true;
        if (thread.joinable()) {
            thread.join();
        }
        if (fd >= 0) {
            close(fd);
        }
        tarn::release_cipher(cipher);
    }
};

// An application on the host: while `on`, a small datagram to the far end
// every few milliseconds, which the routes send into the tunnel; the echoes
// come back to the same socket.
struct Traffic {
    int fd = -1;
    std::atomic<bool> on{false};
    std::atomic<bool> stop{false};
    std::atomic<long> sent{0};
    std::atomic<long> answered{0};
    std::thread thread;

    bool start() {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(kTrafficPort);
        if (bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
            std::perror("disconnect_bench: traffic bind");
            return false;
        }
        thread = std::thread([this] { flow(); });
        return true;
    }

    void flow() {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(kTrafficPort);
        to.sin_addr.s_addr = htonl(kFarEnd);
        const std::string payload(200, 't');
        char buf[2048];
        while (!stop.load()) {
            if (on.load() && sendto(fd, payload.data(), payload.size(), 0,
                                    reinterpret_cast<const sockaddr*>(&to), sizeof to) > 0) {
                ++sent;
            }
            while (recv(fd, buf, sizeof buf, 0) > 0) {
                ++answered;
            }
            std::this_thread::sleep_for(kTrafficGap);
        }
    }

    ~Traffic() {
        stop = true;
        if (thread.joinable()) {
            thread.join();
        }
        if (fd >= 0) {
            close(fd);
        }
    }
};

// A fresh directory under the system's temporary one, gone with its contents
// at the end, whichever way the program leaves.
struct WorkDirectory {
    std::string path;
    WorkDirectory() {
        std::string templ =
            (std::filesystem::temp_directory_path() / "tarn-disconnect-XXXXXX").string();
        if (mkdtemp(templ.data()) != nullptr) {
            path = templ;
        }
    }
    ~WorkDirectory() {
        if (!path.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    }
};

struct Figures {
    std::vector<double> total, routes, adapter, rest;
};

struct Summary {
    double min, median, max;
};

Summary summarise(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    const double median = n % 2 != 0 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    return {v.front(), median, v.back()};
}

void print_row(const char* what, const std::vector<double>& v) {
    const Summary s = summarise(v);
    std::printf("  %-46s min %7.1f   median %7.1f   max %7.1f ms\n", what, s.min, s.median, s.max);
}

void print(const char* title, const Figures& f) {
    std::printf("%s (%zu rounds):\n", title, f.total.size());
    print_row("Disconnect, button to \"Disconnected\"", f.total);
    print_row("  route commands 12-14", f.routes);
    print_row("  adapter end and close (DNS revert included)", f.adapter);
    print_row("  the rest (wake and wait for workers, ...)", f.rest);
}

struct Options {
    std::string bin;
    int rounds = 10;
    int run_ms = 1000;
};

bool parse(int argc, char** argv, Options& o) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--bin") {
            o.bin = argv[i + 1];
        } else if (flag == "--rounds") {
            o.rounds = std::atoi(argv[i + 1]);
        } else if (flag == "--run-ms") {
            o.run_ms = std::atoi(argv[i + 1]);
        } else {
            return false;
        }
    }
    // The liveness check ends a session whose server stays silent for 11 s;
    // the idle rounds hear nothing but what answers the traffic.
    return argc % 2 == 1 && !o.bin.empty() && o.rounds >= 1 && o.run_ms >= 0 && o.run_ms <= 10000;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parse(argc, argv, o)) {
        std::fprintf(stderr,
                     "usage: disconnect_bench --bin DIR [--rounds N] [--run-ms M (0..10000)]\n");
        return 2;
    }
    if (geteuid() != 0 || !namespace_is_fresh()) {
        std::fprintf(stderr,
                     "disconnect_bench: needs root in a fresh network namespace (only lo); "
                     "run scripts/measure-disconnect.sh\n");
        return 1;
    }
    o.bin = std::filesystem::absolute(o.bin).string();

    // The host: a LAN link with a default route through a gateway, both only
    // in this namespace.
    if (!run("ip link set lo up && ip link add tarnlan type veth peer name tarnlan-peer && "
             "ip addr add 192.0.2.2/24 dev tarnlan && ip link set tarnlan up && "
             "ip link set tarnlan-peer up && ip route add default via 192.0.2.1")) {
        return 1;
    }

    // A private working directory with the server's key; a stand-in resolver
    // so that the DNS commands and their revert never reach the host's own
    // (its daemon is not in this namespace and would take the link for one
    // of its own); the client's translators first on PATH, as at start-up.
    WorkDirectory dir;
    const std::string& work = dir.path;
    if (work.empty() || chdir(work.c_str()) != 0) {
        std::perror("disconnect_bench: working directory");
        return 1;
    }
    EVP_PKEY* key = EVP_RSA_gen(2048);
    FILE* pem = std::fopen("server_public.pem", "w");
    if (key == nullptr || pem == nullptr || PEM_write_PUBKEY(pem, key) != 1) {
        std::fprintf(stderr, "disconnect_bench: cannot write server_public.pem\n");
        return 1;
    }
    std::fclose(pem);
    EVP_PKEY_free(key);
    const std::string stand_ins = work + "/stand-ins";
    mkdir(stand_ins.c_str(), 0755);
    if (!write_text(stand_ins + "/resolvectl",
                    "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + work + "/resolvectl.log'\n") ||
        chmod((stand_ins + "/resolvectl").c_str(), 0755) != 0) {
        std::fprintf(stderr, "disconnect_bench: cannot write the resolver stand-in\n");
        return 1;
    }
    tarn::put_first_on_path(stand_ins);
    tarn::put_first_on_path(o.bin + "/libexec");
    if (!tarn::socket_library_start()) {
        return 1;
    }

    int status = 0;
    {
        Server server;
        Traffic traffic;
        if (!server.start() || !traffic.start()) {
            return 1;
        }

        tarn::SessionState s;
        tarn::ConnectOptions options = tarn::default_connect_options();
        options.wintun_library = o.bin + "/" + tarn::shared_library_file_name("wintun");
        // Disconnect's own route commands, timed one by one through the shell.
        std::atomic<double> routes_ms{0};
        std::atomic<bool> timing{false};
        s.run_command = [&](const std::string& line) {
            const auto t0 = Clock::now();
            const int r = tarn::run_shell_command(line);
            if (timing.load()) {
                routes_ms.store(routes_ms.load() + ms_since(t0, Clock::now()));
            }
            return r;
        };

        // The host commands report what they could not do (command 3's fixed
        // gateway is on no network here) on the output they share with this
        // program; that goes to a log, shown only when a round fails.
        const std::string commands_log = work + "/commands.log";
        std::fflush(stdout);
        std::fflush(stderr);
        const int saved_out = dup(STDOUT_FILENO);
        const int saved_err = dup(STDERR_FILENO);
        const int log_fd =
            open(commands_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (saved_out < 0 || saved_err < 0 || log_fd < 0) {
            std::perror("disconnect_bench: commands log");
            return 1;
        }
        dup2(log_fd, STDOUT_FILENO);
        dup2(log_fd, STDERR_FILENO);
        close(log_fd);
        std::string failure;

        Figures idle, busy;
        for (int round = 0; round < 2 * o.rounds && failure.empty(); ++round) {
            const bool with_traffic = round % 2 == 1;
            tarn::write_server_ip(s, kServerAddress);
            tarn::connect_with(s, tarn::read_server_ip(s), kServerPort, options);
            if (tarn::read_status(s) != "VPN Connected") {
                failure = "Connect ended at \"" + tarn::read_status(s) + "\"";
                tarn::disconnect(s);
                break;
            }
            g_end_session = s.wintun.WintunEndSession;
            g_close_adapter = s.wintun.WintunCloseAdapter;
            s.wintun.WintunEndSession = timed_end_session;
            s.wintun.WintunCloseAdapter = timed_close_adapter;
            traffic.on = with_traffic;
            std::this_thread::sleep_for(std::chrono::milliseconds(o.run_ms));

            routes_ms = 0;
            g_adapter_ms = 0;
            timing = true;
            const auto t0 = Clock::now();
            tarn::disconnect(s);
            const double total = ms_since(t0, Clock::now());
            timing = false;
            traffic.on = false;
            if (tarn::read_status(s) != "Disconnected") {
                failure = "Disconnect ended at \"" + tarn::read_status(s) + "\"";
                break;
            }
            Figures& f = with_traffic ? busy : idle;
            f.total.push_back(total);
            f.routes.push_back(routes_ms.load());
            f.adapter.push_back(g_adapter_ms.load());
            f.rest.push_back(total - routes_ms.load() - g_adapter_ms.load());
        }
        tarn::wait_for_earlier_workers(s);
        std::fflush(stdout);
        std::fflush(stderr);
        dup2(saved_out, STDOUT_FILENO);
        dup2(saved_err, STDERR_FILENO);
        close(saved_out);
        close(saved_err);

        if (!failure.empty()) {
            std::fprintf(stderr, "disconnect_bench: %s\nThe host commands said:\n%s",
                         failure.c_str(), read_text(commands_log).c_str());
            status = 1;
        } else {
            std::printf("Session live %d ms before each Disconnect; goal: under 500 ms.\n",
                        o.run_ms);
            print("Idle tunnel", idle);
            print("Traffic flowing (a 200-byte datagram every 2 ms, echoed)", busy);
            const std::string log = read_text(work + "/resolvectl.log");
            long reverts = 0;
            for (std::size_t at = log.find("revert "); at != std::string::npos;
                 at = log.find("revert ", at + 1)) {
                ++reverts;
            }
            std::printf(
                "Server heard %d key datagrams and %d usage reports; the tunnel carried %ld "
                "datagrams out and %ld back; the adapter's DNS was taken back %ld times.\n",
                server.keys.load(), server.reports.load(), traffic.sent.load(),
                traffic.answered.load(), reverts);
        }
    }
    tarn::socket_library_stop();
    return status;
}
