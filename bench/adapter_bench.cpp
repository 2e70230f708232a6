// The adapter library's costs over a real TUN device: the CPU an idle
// receiving thread burns, and packets per second through Receive + Release
// and through Allocate + Send. Needs root, in a network namespace of its own
// (scripts/adapter-bench.sh runs it under `unshare -n`).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/dynlib.h"
#include "platform/process.h"
#include "session/adapter.h"

namespace tarn {
namespace {

constexpr std::uint32_t kLocal = 0x0A000002;  // 10.0.0.2
constexpr std::uint32_t kPeer = 0x0A000001;   // 10.0.0.1

// One adapter with its session and the address 10.0.0.2/24, for one benchmark.
struct Bench {
    SessionState state;
    bool ready = false;

    explicit Bench(benchmark::State& st) {
        if (geteuid() != 0) {
            st.SkipWithError("needs root, in a network namespace of its own");
            return;
        }
        std::ofstream("/proc/sys/net/ipv6/conf/default/disable_ipv6") << "1";
        const std::string path =
            executable_directory() + "/../bin/" + shared_library_file_name("wintun");
        if (!load_wintun(state, path) || !open_adapter_session(state) ||
            std::system("ip addr add 10.0.0.2/24 dev VududuVAR && "
                        "ip link set dev VududuVAR txqueuelen 20000") != 0) {
            st.SkipWithError(("no adapter: " + read_status(state)).c_str());
            return;
        }
        ready = true;
    }
    ~Bench() {
        if (state.wintun_session != nullptr) {
            state.wintun.WintunEndSession(state.wintun_session);
        }
        if (state.adapter != nullptr) {
            state.wintun.WintunCloseAdapter(state.adapter);
        }
    }
};

sockaddr_in endpoint(std::uint32_t address, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(address);
    a.sin_port = htons(port);
    return a;
}

double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// A thread that asks an idle session for packets without pause, as the
// outbound pump does, for 5 s. Goal: under 1 % of one core.
void BM_IdleReceiveCpu(benchmark::State& st) {
    Bench b(st);
    if (!b.ready) {
        return;
    }
    const WintunApi& api = b.state.wintun;
    std::int64_t calls = 0;
    double cpu = 0;
    double wall = 0;
    for (auto _ : st) {
        const double cpu0 = thread_cpu_seconds();
        const auto start = std::chrono::steady_clock::now();
        const auto end = start + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < end) {
            std::uint32_t size = 0;
            if (std::uint8_t* p = api.WintunReceivePacket(b.state.wintun_session, &size)) {
                api.WintunReleaseReceivePacket(b.state.wintun_session, p);
            }
            ++calls;
        }
        cpu += thread_cpu_seconds() - cpu0;
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    st.counters["cpu_percent_of_core"] = 100.0 * cpu / wall;
    st.counters["receive_calls_per_s"] = static_cast<double>(calls) / wall;
}
BENCHMARK(BM_IdleReceiveCpu)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Receive + Release of packets already queued in the adapter (UDP datagrams
// of `range(0)` bytes sent to the far end), timed apart from their sending.
void BM_ReceiveRelease(benchmark::State& st) {
    Bench b(st);
    if (!b.ready) {
        return;
    }
    const WintunApi& api = b.state.wintun;
    WINTUN_SESSION_HANDLE session = b.state.wintun_session;
    const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in to = endpoint(kPeer, 9);
    const std::string payload(static_cast<std::size_t>(st.range(0)), 'x');
    constexpr int kBatch = 10000;
    std::int64_t packets = 0;
    std::int64_t empty = 0;
    for (auto _ : st) {
        st.PauseTiming();
        for (int i = 0; i < kBatch; ++i) {
            (void)sendto(sock, payload.data(), payload.size(), 0,
                         reinterpret_cast<const sockaddr*>(&to), sizeof to);
        }
        st.ResumeTiming();
        for (int got = 0; got < kBatch;) {
            std::uint32_t size = 0;
            std::uint8_t* p = api.WintunReceivePacket(session, &size);
            if (p == nullptr) {
                // The queue ran dry (the kernel dropped some); go on.
                if (++empty % 2 == 0) {
                    break;
                }
                continue;
            }
            benchmark::DoNotOptimize(p[0]);
            api.WintunReleaseReceivePacket(session, p);
            ++got;
            ++packets;
        }
    }
    close(sock);
    st.SetItemsProcessed(packets);
    st.SetBytesProcessed(packets * static_cast<std::int64_t>(payload.size() + 28));
    st.counters["empty_answers"] = static_cast<double>(empty);
}
BENCHMARK(BM_ReceiveRelease)->Arg(100)->Arg(1400)->Unit(benchmark::kMillisecond);

// Allocate + copy + Send of UDP datagrams from the far end to a socket of
// this host (which drops what it cannot hold), as the inbound pump writes.
void BM_AllocateSend(benchmark::State& st) {
    Bench b(st);
    if (!b.ready) {
        return;
    }
    const WintunApi& api = b.state.wintun;
    WINTUN_SESSION_HANDLE session = b.state.wintun_session;
    const int sink = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in at = endpoint(kLocal, 4000);
    (void)bind(sink, reinterpret_cast<const sockaddr*>(&at), sizeof at);

    // A datagram 10.0.0.1:7 -> 10.0.0.2:4000 without a UDP checksum (allowed
    // for IPv4), its IP header sum done once.
    const std::uint32_t size = static_cast<std::uint32_t>(st.range(0)) + 28;
    std::vector<std::uint8_t> packet(65535, 'y');
    std::uint8_t* ip = packet.data();
    std::memset(ip, 0, 28);
    ip[0] = 0x45;
    ip[2] = static_cast<std::uint8_t>(size >> 8);
    ip[3] = static_cast<std::uint8_t>(size);
    ip[8] = 64;
    ip[9] = IPPROTO_UDP;
    const std::uint32_t src = htonl(kPeer), dst = htonl(kLocal);
    std::memcpy(ip + 12, &src, 4);
    std::memcpy(ip + 16, &dst, 4);
    std::uint32_t sum = 0;
    for (int i = 0; i < 20; i += 2) {
        sum += static_cast<std::uint32_t>(ip[i] << 8 | ip[i + 1]);
    }
    sum = (sum & 0xFFFF) + (sum >> 16);
    sum = (sum & 0xFFFF) + (sum >> 16);
    ip[10] = static_cast<std::uint8_t>(~sum >> 8);
    ip[11] = static_cast<std::uint8_t>(~sum);
    ip[20] = 0;
    ip[21] = 7;
    ip[22] = 4000 >> 8;
    ip[23] = 4000 & 0xFF;
    ip[24] = static_cast<std::uint8_t>((size - 20) >> 8);
    ip[25] = static_cast<std::uint8_t>(size - 20);

    std::int64_t refused = 0;
    for (auto _ : st) {
        std::uint8_t* out = api.WintunAllocateSendPacket(session, size);
        if (out == nullptr) {
            ++refused;
            continue;
        }
        std::memcpy(out, packet.data(), size);
        api.WintunSendPacket(session, out);
    }
    close(sink);
    st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations()));
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations()) * size);
    st.counters["refused"] = static_cast<double>(refused);
}
BENCHMARK(BM_AllocateSend)->Arg(100)->Arg(1400);

}  // namespace
}  // namespace tarn

BENCHMARK_MAIN();
