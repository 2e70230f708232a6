// What one packet costs through the packet cipher, beside the bare cipher: an
// OpenSSL context that already holds the key and is only given a new IV.
// The goal is at most 1.3 times the bare figure at 1400 bytes.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <vector>

#include "core/packet_cipher.h"
#include "platform/aes.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Fills n bytes with a fixed pattern, byte i being (i*31+7) mod 256 (0x07, 0x26, 0x45, ...), so
// every run and every benchmark ciphers the same input.
Bytes payload_of(std::int64_t n) {
    Bytes p(static_cast<std::size_t>(n));
    for (std::size_t i = 0; i < p.size(); ++i) {
        p[i] = static_cast<std::uint8_t>(i * 31 + 7);
    }
    return p;
}

// The bare cipher: keyed once, then per packet a new IV, update and final.
struct BareCipher {
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // Member initialisers run first, so the cipher and context exist here; the context is keyed
    // once with the session key and no IV, and `encrypt` picks the direction, 1 to encrypt and 0
    // to decrypt.
    explicit BareCipher(bool encrypt) {
        EVP_CipherInit_ex2(ctx, cipher, tarn::session_key.data(), nullptr, encrypt ? 1 : 0,
                           nullptr);
    }
    // The destructor frees the context and the cipher, so a copy would free them twice.
    BareCipher(const BareCipher&) = delete;
    BareCipher& operator=(const BareCipher&) = delete;
    ~BareCipher() {
        EVP_CIPHER_CTX_free(ctx);
        EVP_CIPHER_free(cipher);
    }
    // Per packet, a null cipher and key keep the keyed state and -1 keeps the direction, so only
    // the IV changes. The result is update's bytes plus final's padding block, e.g. 1400 bytes in
    // give 1408 out, or -1 when a step fails.
    int run(const std::uint8_t* iv, const std::uint8_t* in, int n, std::uint8_t* out) {
        int head = 0;
        int tail = 0;
        if (EVP_CipherInit_ex2(ctx, nullptr, nullptr, iv, -1, nullptr) != 1 ||
            EVP_CipherUpdate(ctx, out, &head, in, n) != 1 ||
            EVP_CipherFinal_ex(ctx, out + head, &tail) != 1) {
            return -1;
        }
        return head + tail;
    }
};

// Holds a session record whose cipher is opened on construction and released once at scope end;
// copying is deleted so the release cannot run twice.
struct OpenSession {
    tarn::SessionState s;
    OpenSession() { tarn::open_cipher(s); }
    OpenSession(const OpenSession&) = delete;
    OpenSession& operator=(const OpenSession&) = delete;
    ~OpenSession() { tarn::release_cipher(s); }
};

void BM_BareEncrypt(benchmark::State& state) {
    const Bytes payload = payload_of(state.range(0));
    const Bytes iv(16, 0x24);
    // One extra block of room for the CBC padding that final writes.
    Bytes out(payload.size() + 16);
    BareCipher bare(true);
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            bare.run(iv.data(), payload.data(), static_cast<int>(payload.size()), out.data()));
        benchmark::ClobberMemory();
    }
    // Counts plaintext bytes, as every benchmark here does, so the bare and packet rows compare by
    // the same measure.
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_EncryptPacket(benchmark::State& state) {
    const Bytes payload = payload_of(state.range(0));
    OpenSession open;
    // A null key handle after open_cipher means the session has no cipher to time.
    if (open.s.cipher.aes_key == nullptr) {
        state.SkipWithError("open_cipher failed");
        return;
    }
    for (auto _ : state) {
        auto datagram = tarn::encrypt_packet(open.s, payload.data(),
                                             static_cast<std::uint32_t>(payload.size()));
        benchmark::DoNotOptimize(datagram.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_BareDecrypt(benchmark::State& state) {
    const Bytes payload = payload_of(state.range(0));
    const Bytes iv(16, 0x24);
    Bytes ciphertext(payload.size() + 16);
    {
        BareCipher encrypt(true);
        ciphertext.resize(static_cast<std::size_t>(encrypt.run(
            iv.data(), payload.data(), static_cast<int>(payload.size()), ciphertext.data())));
    }
    Bytes out(ciphertext.size());
    BareCipher bare(false);
    for (auto _ : state) {
        benchmark::DoNotOptimize(bare.run(iv.data(), ciphertext.data(),
                                          static_cast<int>(ciphertext.size()), out.data()));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_DecryptPacket(benchmark::State& state) {
    const Bytes payload = payload_of(state.range(0));
    OpenSession open;
    const Bytes datagram =
        tarn::encrypt_packet(open.s, payload.data(), static_cast<std::uint32_t>(payload.size()));
    // Checked after encrypting, so one test covers both a failed open_cipher and a failed
    // encrypt_packet.
    if (datagram.empty()) {
        state.SkipWithError("open_cipher or encrypt_packet failed");
        return;
    }
    for (auto _ : state) {
        auto plain = tarn::decrypt_packet(open.s, datagram.data(),
                                          static_cast<std::uint32_t>(datagram.size()));
        benchmark::DoNotOptimize(plain.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The IV's share of an encrypted packet.
void BM_SystemRandomIv(benchmark::State& state) {
    std::uint8_t iv[16];
    for (auto _ : state) {
        benchmark::DoNotOptimize(tarn::system_random(iv, 16));
        benchmark::ClobberMemory();
    }
}

// Payload sizes of 64, 576 and 1400 bytes; the 1.3 goal compares the 1400 rows of the bare and
// packet benchmarks.
BENCHMARK(BM_BareEncrypt)->Arg(64)->Arg(576)->Arg(1400);
BENCHMARK(BM_EncryptPacket)->Arg(64)->Arg(576)->Arg(1400);
BENCHMARK(BM_BareDecrypt)->Arg(64)->Arg(576)->Arg(1400);
BENCHMARK(BM_DecryptPacket)->Arg(64)->Arg(576)->Arg(1400);
BENCHMARK(BM_SystemRandomIv);

}  // namespace

BENCHMARK_MAIN();
