// The server's forwarding work per 1400-byte packet, with 1, 10 and 100
// simulated clients, in both directions: from a client's datagram to the
// packet for the TUN (decrypt, header checks, metering, address mapping), and
// from a TUN packet to the client's datagram (checks, metering, mapping,
// encrypt). No system call is inside the loop; scripts/server-bench.sh
// measures the whole server with its sockets and TUN.
//
// items_per_second is packets per second on one core; CPU per packet is the
// reported CPU time per iteration.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstring>
#include <memory>
#include <vector>

#include "core/packet_cipher.h"
#include "server/ipv4_packet.h"
#include "server/log.h"
#include "server/server.h"
#include "tests/support/udp_packet.h"

namespace tarn {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kPacket = 1400;
constexpr std::uint32_t kInternet = 0xCB007102;

EVP_PKEY* server_key() {
    static EVP_PKEY* key = EVP_RSA_gen(2048);
    return key;
}

Bytes wrap_session_key() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(server_key(), nullptr);
    std::size_t n = 0;
    Bytes out;
    EVP_PKEY_encrypt_init(ctx);
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING);
    EVP_PKEY_encrypt(ctx, nullptr, &n, session_key.data(), 32);
    out.resize(n);
    EVP_PKEY_encrypt(ctx, out.data(), &n, session_key.data(), 32);
    out.resize(n);
    EVP_PKEY_CTX_free(ctx);
    return out;
}

// Packets with a UDP checksum, so its incremental update is part of the work.
Bytes packet(std::uint32_t src, std::uint32_t dst) {
    return testing::udp_packet(src, dst, kPacket, 53, /*udp_checksum=*/true);
}

struct Loaded {
    Server s;
    std::vector<Ipv4Endpoint> endpoints;
    std::vector<std::uint32_t> pool_addresses;
    ServerTime now{1'000'000'000'000, 1'800'000'000};

    explicit Loaded(int clients) {
        set_log_sink([](const std::string&) {});
        std::string error;
        ServerSettings settings;
        settings.quota.allowance_bytes = ~std::uint64_t{0} >> 2;
        settings.key_limits.per_source_burst = 1e9;
        settings.key_limits.total_burst = 1e9;
        server_init(s, settings, server_key(), &error);
        const Bytes key = wrap_session_key();
        for (int i = 0; i < clients; ++i) {
            Ipv4Endpoint e;
            e.address =
                0x0100000Au + (static_cast<std::uint32_t>(i) << 24);  // 10.0.0.x+1, net order
            e.port = static_cast<std::uint16_t>(4000 + i);
            server_receive_datagram(s, e, 0, key.data(), key.size(), now);
            endpoints.push_back(e);
        }
        for (const auto& [id, c] : s.clients) {
            pool_addresses.push_back(c.pool_address);
        }
    }
    ~Loaded() {
        server_release(s);
        set_log_sink(nullptr);
    }
};

void BM_ClientToTun(benchmark::State& state) {
    Loaded l(static_cast<int>(state.range(0)));
    PacketCipher client;
    open_cipher(client, session_key.data(), 32, nullptr);
    const Bytes plain = packet(kClientTunnelAddress, kInternet);
    // Distinct datagrams per client, as on the wire (each with its own IV).
    std::vector<Bytes> datagrams;
    for (std::size_t i = 0; i < 64; ++i) {
        datagrams.push_back(encrypt_packet(client, plain.data(), kPacket));
    }
    std::size_t i = 0;
    for (auto _ : state) {
        const Bytes& d = datagrams[i % datagrams.size()];
        server_receive_datagram(l.s, l.endpoints[i % l.endpoints.size()], 0, d.data(), d.size(),
                                l.now);
        benchmark::DoNotOptimize(l.s.to_tun.data());
        l.s.to_tun.clear();
        ++i;
    }
    if (l.s.stats.packets_up != i) {
        state.SkipWithError("packets were dropped");
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(i));
    state.SetBytesProcessed(static_cast<std::int64_t>(i * kPacket));
    release_cipher(client);
}

void BM_TunToClient(benchmark::State& state) {
    Loaded l(static_cast<int>(state.range(0)));
    std::vector<Bytes> packets;
    for (std::uint32_t a : l.pool_addresses) {
        packets.push_back(packet(kInternet, a));
    }
    Bytes work(kPacket);
    std::size_t i = 0;
    for (auto _ : state) {
        // Mapping rewrites the packet, so each turn starts from a fresh copy,
        // as each read from the TUN does.
        std::memcpy(work.data(), packets[i % packets.size()].data(), kPacket);
        server_receive_tun_packet(l.s, work.data(), kPacket, l.now);
        benchmark::DoNotOptimize(l.s.to_clients.data());
        l.s.to_clients.clear();
        ++i;
    }
    if (l.s.stats.packets_down != i) {
        state.SkipWithError("packets were dropped");
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(i));
    state.SetBytesProcessed(static_cast<std::int64_t>(i * kPacket));
}

BENCHMARK(BM_ClientToTun)->Arg(1)->Arg(10)->Arg(100);
BENCHMARK(BM_TunToClient)->Arg(1)->Arg(10)->Arg(100);

}  // namespace
}  // namespace tarn

BENCHMARK_MAIN();
