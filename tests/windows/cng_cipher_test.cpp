// The packet cipher over CNG against OpenSSL's AES-256-CBC (the static
// libcrypto the client carries for the key exchange): both ways, every
// datagram of one side is read by the other. And the CNG objects as the
// client sets them up: CBC chaining on the provider, the key object on the
// process heap.
// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/packet_cipher.h"

namespace tarn {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes openssl_cbc(bool encrypt, const Bytes& iv, const std::uint8_t* data, std::size_t size) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes out(size + 16);
    int head = 0;
    int tail = 0;
    bool ok = EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, session_key.data(), iv.data(),
                                encrypt ? 1 : 0) == 1;
    ok = ok && EVP_CipherUpdate(ctx, out.data(), &head, data, static_cast<int>(size)) == 1;
    ok = ok && EVP_CipherFinal_ex(ctx, out.data() + head, &tail) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) {
        return {};
    }
    out.resize(static_cast<std::size_t>(head + tail));
    return out;
}

Bytes payload_of(std::uint32_t n) {
    Bytes p(n);
    for (std::uint32_t i = 0; i < n; ++i) {
        p[i] = static_cast<std::uint8_t>(i * 13 + n);
    }
    return p;
}

struct CngCipher : ::testing::Test {
    PacketCipher c;
    void SetUp() override {
        const char* failure = nullptr;
        ASSERT_TRUE(open_cipher(c, session_key.data(), 32, &failure)) << failure;
    }
    void TearDown() override { release_cipher(c); }
};

TEST_F(CngCipher, OpensslReadsEveryDatagramOfTheClient) {
    for (std::uint32_t n = 0; n <= 4079; n += (n < 64 ? 1 : 37)) {
        const Bytes p = payload_of(n);
        const Bytes d = encrypt_packet(c, p.data(), n);
        ASSERT_EQ(d.size(), 32 + 16 * (n / 16)) << n;
        const Bytes iv(d.begin(), d.begin() + 16);
        EXPECT_EQ(openssl_cbc(false, iv, d.data() + 16, d.size() - 16), p) << n;
    }
}

TEST_F(CngCipher, TheClientReadsEveryDatagramOfOpenssl) {
    for (std::uint32_t n = 1; n <= 4079; n += (n < 64 ? 1 : 37)) {
        const Bytes p = payload_of(n);
        Bytes iv(16);
        ASSERT_EQ(RAND_bytes(iv.data(), 16), 1);
        Bytes d = iv;
        const Bytes ct = openssl_cbc(true, iv, p.data(), p.size());
        d.insert(d.end(), ct.begin(), ct.end());
        EXPECT_EQ(decrypt_packet(c, d.data(), static_cast<std::uint32_t>(d.size())), p) << n;
        // The caller's datagram is never written.
        EXPECT_EQ(Bytes(d.begin(), d.begin() + 16), iv);
    }
}

TEST_F(CngCipher, CbcOnTheProviderAndTheKeyObjectOnTheProcessHeap) {
    auto* provider = reinterpret_cast<BCRYPT_ALG_HANDLE>(c.aes_algorithm);
    wchar_t mode[32] = {};
    ULONG written = 0;
    ASSERT_GE(BCryptGetProperty(provider, BCRYPT_CHAINING_MODE, reinterpret_cast<PUCHAR>(mode),
                                sizeof mode, &written, 0),
              0);
    EXPECT_EQ(std::wstring(mode), std::wstring(BCRYPT_CHAIN_MODE_CBC));

    DWORD object_length = 0;
    ASSERT_GE(
        BCryptGetProperty(provider, BCRYPT_OBJECT_LENGTH, reinterpret_cast<PUCHAR>(&object_length),
                          sizeof object_length, &written, 0),
        0);
    EXPECT_EQ(c.aes_key_object_size, object_length);
    ASSERT_NE(c.aes_key_object, nullptr);
    EXPECT_EQ(HeapSize(GetProcessHeap(), 0, c.aes_key_object), SIZE_T{object_length});
}

}  // namespace
}  // namespace tarn
