// Cost of one packet through each pump, with the rate window wide open,
// beside the bare AES-256-CBC work on the same sizes. The pumps run on their
// own threads against the in-memory adapter and real UDP on loopback, so the
// figures include the adapter hand-off and the socket call.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <limits>
#include <memory>
#include <thread>

#include "core/packet_cipher.h"
#include "datapath/inbound_pump.h"
#include "datapath/outbound_pump.h"
#include "tests/support/memory_adapter.h"
#include "tests/support/udp_peer.h"

namespace tarn {
namespace {

// Packets pushed per timed iteration. SetItemsProcessed multiplies iterations by this, so
// items_per_second counts packets, not batches.
constexpr int kBatch = 32;

// Holds one pump's whole session: cipher, UDP socket, fake adapter session and its clock. The
// benchmark starts worker after construction, and the destructor joins it, so worker must be
// running before this object is destroyed.
struct LiveSession {
    SessionState s;
    std::thread worker;

    LiveSession() {
        FakeWintunReset();
        open_cipher(s);
        s.udp_socket = udp_open();
        // 8 << 20 asks for an 8 MiB receive buffer, giving room for a burst of 32 datagrams to
        // wait while the pump catches up.
        int big = 8 << 20;
        setsockopt(static_cast<int>(s.udp_socket), SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
        s.wintun = testing::fake_wintun_api();
        s.adapter = s.wintun.WintunCreateAdapter(u"VududuVAR", u"VPN", nullptr);
        s.wintun_session = s.wintun.WintunStartSession(s.adapter, 0x400000);
        s.running = true;
        // A clock a second further on at every reading: each datagram opens a
        // fresh window, so the limiter decides but never drops.
        auto ticks = std::make_shared<std::atomic<std::int64_t>>(0);
        // Each call returns the previous value and then adds 1e9, so readings go 0, 1e9, 2e9 and
        // so on. The shared_ptr keeps the counter alive as long as the lambda does.
        s.clock.now = [ticks] { return ticks->fetch_add(1'000'000'000); };
    }
    // Clearing running and waking both the clock and the socket receivers lets the pump thread
    // leave its loop. It is joined before the session, socket and cipher it uses are released.
    ~LiveSession() {
        s.running = false;
        s.clock.wake();
        socket_wake_receivers(s.udp_socket);
        worker.join();
        s.wintun.WintunEndSession(s.wintun_session);
        s.wintun.WintunCloseAdapter(s.adapter);
        socket_close(s.udp_socket);
        release_cipher(s);
    }
};

// Spins with yield instead of sleeping, so the wait adds little delay inside the timed region. It
// never returns if done stays false.
void wait_for(const std::function<bool()>& done) {
    while (!done()) {
        std::this_thread::yield();
    }
}

void BM_OutboundPump(benchmark::State& state) {
    const auto size = static_cast<std::uint32_t>(state.range(0));
    testing::UdpPeer sink{"127.0.64.1", 5555};
    LiveSession live;
    live.worker =
        std::thread(OutboundPump, std::ref(live.s), std::string("127.0.64.1"), std::uint16_t{5555});
    std::vector<std::uint8_t> packet(size, 0x45);
    for (auto _ : state) {
        // The target is relative because the fake's counts build up across iterations.
        const auto target = FakeWintunGetCounts().released + kBatch;
        for (int i = 0; i < kBatch; ++i) {
            FakeWintunHostSends(packet.data(), size);
        }
        wait_for([&] { return FakeWintunGetCounts().released >= target; });
        state.PauseTiming();
        // Draining the sink happens outside the timing, and the loop runs until receive reports
        // nothing more.
        while (sink.receive(0)) {
        }
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_InboundPump(benchmark::State& state) {
    const auto size = static_cast<std::uint32_t>(state.range(0));
    testing::UdpPeer server{"127.0.64.2", 0};
    LiveSession live;
    // Binding to a known loopback address and reading back the port tells the server where to
    // send.
    testing::bind_loopback(live.s.udp_socket, "127.0.64.3");
    const std::uint16_t port = testing::local_port(live.s.udp_socket);
    live.worker = std::thread(InboundPump, std::ref(live.s), make_endpoint("127.0.64.2", 0), [] {});
    std::vector<std::uint8_t> packet(size, 0x45);
    // Encrypted once, before timing, and resent every turn, so only the pump's decrypt path is
    // measured.
    const auto datagram = encrypt_packet(live.s, packet.data(), size);
    for (auto _ : state) {
        const auto target = FakeWintunGetCounts().delivered + kBatch;
        for (int i = 0; i < kBatch; ++i) {
            server.send_to("127.0.64.3", port, datagram);
        }
        wait_for([&] { return FakeWintunGetCounts().delivered >= target; });
        state.PauseTiming();
        // Taking the delivered packets out untimed keeps the fake's queue from growing across
        // iterations.
        testing::fake_take_delivered();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

// The bare cipher: a context that already holds the key; only the IV is set.
void BM_BareEncrypt(benchmark::State& state) {
    const auto size = static_cast<int>(state.range(0));
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, session_key.data(), nullptr);
    std::vector<std::uint8_t> in(static_cast<std::size_t>(size), 0x45);
    // CBC with padding adds up to one 16-byte block, so the extra 32 bytes cover the output.
    std::vector<std::uint8_t> out(static_cast<std::size_t>(size) + 32);
    std::uint8_t iv[16] = {};
    for (auto _ : state) {
        int n = 0;
        int m = 0;
        // Only the IV is reset, so the key schedule from the first init is reused on every turn.
        EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv);
        EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), size);
        // Final writes the padding block: 64 input bytes give 80 output bytes, and 1400 give 1408.
        EVP_EncryptFinal_ex(ctx, out.data() + n, &m);
        benchmark::DoNotOptimize(out.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetItemsProcessed(state.iterations());
}

void BM_BareDecrypt(benchmark::State& state) {
    const auto size = static_cast<int>(state.range(0));
    std::vector<std::uint8_t> plain(static_cast<std::size_t>(size), 0x45);
    std::vector<std::uint8_t> cipher(static_cast<std::size_t>(size) + 32);
    std::uint8_t iv[16] = {};
    int clen = 0;
    int tail = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // The ciphertext is made once with the same iv array the loop resets to, so each decrypt meets
    // valid padding.
    EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, session_key.data(), iv);
    EVP_EncryptUpdate(ctx, cipher.data(), &clen, plain.data(), size);
    EVP_EncryptFinal_ex(ctx, cipher.data() + clen, &tail);
    clen += tail;
    EVP_CIPHER_CTX_free(ctx);
    ctx = EVP_CIPHER_CTX_new();
    EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, session_key.data(), nullptr);
    // Room for clen plus one block, which is the most DecryptUpdate may write.
    std::vector<std::uint8_t> out(static_cast<std::size_t>(clen) + 16);
    for (auto _ : state) {
        int n = 0;
        int m = 0;
        EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, iv);
        EVP_DecryptUpdate(ctx, out.data(), &n, cipher.data(), clen);
        EVP_DecryptFinal_ex(ctx, out.data() + n, &m);
        benchmark::DoNotOptimize(out.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetItemsProcessed(state.iterations());
}

// Real time is used because the work runs on the pump thread, which the calling thread's CPU time
// would not count.
BENCHMARK(BM_OutboundPump)->Arg(64)->Arg(576)->Arg(1400)->UseRealTime();
BENCHMARK(BM_InboundPump)->Arg(64)->Arg(576)->Arg(1400)->UseRealTime();
BENCHMARK(BM_BareEncrypt)->Arg(64)->Arg(576)->Arg(1400);
BENCHMARK(BM_BareDecrypt)->Arg(64)->Arg(576)->Arg(1400);

}  // namespace
}  // namespace tarn

BENCHMARK_MAIN();
