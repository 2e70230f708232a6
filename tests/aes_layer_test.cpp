/*
 * Checks the platform AES layer against OpenSSL and a published CBC vector, and checks its size
 * queries, argument checks, key creation rules, key storage reuse across threads, injected faults
 * and random source. Keys are built in a fixed order: open the provider, select CBC, query the
 * object length, allocate that storage, then generate the key into it. Teardown runs in reverse.
 * Each cipher call is made twice: first with a null output to learn the size, then with a buffer
 * of that size. Decrypting with OpenSSL and padding turned off shows the padding block the layer
 * adds.
 */
#include "platform/aes.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace tarn {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Windows' provider rewrites the IV buffer with the last ciphertext block, and
// so does the Linux layer; Wine's leaves it as it was.
bool host_rewrites_iv() {
#ifdef _WIN32
    // A null lookup means ntdll has no such export, so this is the native provider.
    return GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") == nullptr;
#else
    return true;
#endif
}

Bytes from_hex(const std::string& hex) {
    Bytes out;
    // Reads digits in pairs, so an odd trailing digit is dropped: "abc" gives the single byte
    // 0xab.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// NIST SP 800-38A, F.2.5 CBC-AES256.Encrypt.
const Bytes kNistKey = from_hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
const Bytes kNistIv = from_hex("000102030405060708090a0b0c0d0e0f");
const Bytes kNistPlaintext = from_hex(
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
// These are the four whole ciphertext blocks only; the layer's output adds a fifth block for the
// padding.
const Bytes kNistCiphertext = from_hex(
    "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
    "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b");

// The provider and one key, made the way the packet cipher makes them.
struct LayerKey {
    AesAlgorithm* algorithm = nullptr;
    std::uint8_t* object = nullptr;
    std::uint32_t object_size = 0;
    AesKey* key = nullptr;

    // If any step fails, the later steps are skipped and key stays null, which is what each test
    // checks before going on.
    explicit LayerKey(const Bytes& secret) {
        if (aes_open_algorithm_provider(&algorithm) && aes_set_chaining_mode_cbc(algorithm) &&
            aes_get_object_length(algorithm, &object_size)) {
            object = aes_key_object_alloc(object_size);
            aes_generate_symmetric_key(algorithm, &key, object, object_size, secret.data(),
                                       static_cast<std::uint32_t>(secret.size()));
        }
    }
    LayerKey(const LayerKey&) = delete;
    LayerKey& operator=(const LayerKey&) = delete;
    // Releases in reverse order of creation: the key before the storage it was made in, then the
    // provider. It runs all three even after a partial construction.
    ~LayerKey() {
        aes_destroy_key(key);
        aes_key_object_free(object);
        aes_close_algorithm_provider(algorithm);
    }
};

// The IV is taken by value, so the layer's rewrite of it never reaches the caller's copy. An empty
// result means one of the two calls failed.
Bytes encrypt(const AesKey* key, const Bytes& input, Bytes iv) {
    std::uint32_t size = 0;
    if (!aes_encrypt(key, input.data(), static_cast<std::uint32_t>(input.size()), iv.data(), 16,
                     nullptr, 0, &size)) {
        return {};
    }
    Bytes out(size);
    if (!aes_encrypt(key, input.data(), static_cast<std::uint32_t>(input.size()), iv.data(), 16,
                     out.data(), size, &size)) {
        return {};
    }
    out.resize(size);
    return out;
}

// Decryption by OpenSSL directly with padding off, so the padding bytes that
// the layer wrote can be seen.
Bytes raw_decrypt(const Bytes& key, const Bytes& iv, const Bytes& input) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes out(input.size());
    int head = 0;
    int tail = 0;
    EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv.data());
    // With padding off, the final step only requires whole blocks and keeps the padding bytes: 80
    // bytes in gives 80 bytes out.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_DecryptUpdate(ctx, out.data(), &head, input.data(), static_cast<int>(input.size()));
    EVP_DecryptFinal_ex(ctx, out.data() + head, &tail);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<std::size_t>(head + tail));
    return out;
}

TEST(AesLayer, MatchesTheNistCbcVectorAndPadsAWholeBlock) {
    LayerKey k(kNistKey);
    ASSERT_NE(k.key, nullptr);

    Bytes iv = kNistIv;
    std::uint32_t size = 0;
    // A 64-byte input is an exact multiple of 16, yet still gains a whole padding block, so the
    // size query gives 80.
    ASSERT_TRUE(aes_encrypt(k.key, kNistPlaintext.data(), 64, iv.data(), 16, nullptr, 0, &size));
    EXPECT_EQ(size, 80u);
    Bytes ciphertext(size);
    ASSERT_TRUE(aes_encrypt(k.key, kNistPlaintext.data(), 64, iv.data(), 16, ciphertext.data(),
                            size, &size));
    EXPECT_EQ(size, 80u);
    // Padding follows the data, so the first 64 bytes must equal the published ciphertext exactly.
    EXPECT_EQ(Bytes(ciphertext.begin(), ciphertext.begin() + 64), kNistCiphertext);
    // Like the Windows provider, the IV buffer now holds the last block.
    if (host_rewrites_iv()) {
        EXPECT_EQ(iv, Bytes(ciphertext.end() - 16, ciphertext.end()));
    }

    Bytes padded = kNistPlaintext;
    // The padding is 16 bytes, each with the value 16, the form for an input that fills whole
    // blocks.
    padded.insert(padded.end(), 16, 16);
    EXPECT_EQ(raw_decrypt(kNistKey, kNistIv, ciphertext), padded);

    // Reset because encryption may have left the last ciphertext block in this buffer.
    iv = kNistIv;
    ASSERT_TRUE(aes_decrypt(k.key, ciphertext.data(), 80, iv.data(), 16, nullptr, 0, &size));
    // Before decrypting, the layer cannot know the padding length, so the size query gives the
    // full 80. The real call then reports 64.
    EXPECT_EQ(size, 80u);
    Bytes plaintext(size);
    ASSERT_TRUE(
        aes_decrypt(k.key, ciphertext.data(), 80, iv.data(), 16, plaintext.data(), size, &size));
    plaintext.resize(size);
    EXPECT_EQ(plaintext, kNistPlaintext);
    if (host_rewrites_iv()) {
        EXPECT_EQ(iv, Bytes(ciphertext.end() - 16, ciphertext.end()));
    }
}

TEST(AesLayer, SizeQueriesGiveThePaddedAndTheInputLength) {
    LayerKey k(kNistKey);
    ASSERT_NE(k.key, nullptr);
    const Bytes input(4096, 0x5a);
    Bytes iv(16, 0);
    struct Case {
        std::uint32_t input;
        std::uint32_t padded;
    };
    // The padded size is (n / 16 + 1) * 16. For example 15 gives 16, 16 gives 32, and 4080 gives
    // 4096.
    for (const Case c : {Case{0, 16}, Case{1, 16}, Case{15, 16}, Case{16, 32}, Case{17, 32},
                         Case{4079, 4080}, Case{4080, 4096}}) {
        std::uint32_t size = 0;
        EXPECT_TRUE(aes_encrypt(k.key, input.data(), c.input, iv.data(), 16, nullptr, 0, &size));
        EXPECT_EQ(size, c.padded) << c.input;
    }
    for (const std::uint32_t whole : {16u, 32u, 4080u}) {
        std::uint32_t size = 0;
        EXPECT_TRUE(aes_decrypt(k.key, input.data(), whole, iv.data(), 16, nullptr, 0, &size));
        EXPECT_EQ(size, whole);
    }
    // Decryption sizes must be nonzero multiples of 16; zero and every ragged length are refused.
    for (const std::uint32_t broken : {0u, 1u, 15u, 17u, 31u, 4079u}) {
        std::uint32_t size = 0;
        EXPECT_FALSE(aes_decrypt(k.key, input.data(), broken, iv.data(), 16, nullptr, 0, &size))
            << broken;
    }
}

TEST(AesLayer, RefusesShortOutputsBadIvsAndMissingKeys) {
    LayerKey k(kNistKey);
    ASSERT_NE(k.key, nullptr);
    const Bytes input(64, 1);
    Bytes iv(16, 0);
    Bytes out(80);
    std::uint32_t size = 0;
    // The output room of 79 is one byte short of the 80 needed.
    EXPECT_FALSE(aes_encrypt(k.key, input.data(), 64, iv.data(), 16, out.data(), 79, &size));
    EXPECT_FALSE(aes_encrypt(k.key, input.data(), 64, iv.data(), 8, out.data(), 80, &size));
    EXPECT_FALSE(aes_encrypt(nullptr, input.data(), 64, iv.data(), 16, out.data(), 80, &size));
    EXPECT_FALSE(aes_encrypt(k.key, nullptr, 64, iv.data(), 16, out.data(), 80, &size));
    // A null input is accepted when its length is 0. The output is then one padding block.
    EXPECT_TRUE(aes_encrypt(k.key, nullptr, 0, iv.data(), 16, out.data(), 80, &size));

    // A fresh zero IV, so this ciphertext does not depend on what earlier calls left in iv.
    const Bytes ciphertext = encrypt(k.key, input, Bytes(16, 0));
    ASSERT_EQ(ciphertext.size(), 80u);
    EXPECT_FALSE(aes_decrypt(k.key, ciphertext.data(), 80, iv.data(), 16, out.data(), 79, &size));
    EXPECT_FALSE(aes_decrypt(k.key, ciphertext.data(), 80, iv.data(), 17, out.data(), 80, &size));
    EXPECT_FALSE(aes_decrypt(nullptr, ciphertext.data(), 80, iv.data(), 16, out.data(), 80, &size));
}

TEST(AesLayer, KeysNeedCbcA256BitSecretAndRoomyStorage) {
    AesAlgorithm* algorithm = nullptr;
    ASSERT_TRUE(aes_open_algorithm_provider(&algorithm));
    std::uint32_t object_size = 0;
    ASSERT_TRUE(aes_get_object_length(algorithm, &object_size));
    ASSERT_GT(object_size, 0u);
    std::uint8_t* object = aes_key_object_alloc(object_size);
    ASSERT_NE(object, nullptr);

    // A non-null starting value shows that a failed generate sets the out-pointer to null.
    AesKey* key = reinterpret_cast<AesKey*>(object + 1);  // anything but null
    EXPECT_FALSE(
        aes_generate_symmetric_key(algorithm, &key, object, object_size, kNistKey.data(), 32));
    EXPECT_EQ(key, nullptr) << "no key before CBC is selected";

    ASSERT_TRUE(aes_set_chaining_mode_cbc(algorithm));
    // A 16-byte secret is refused, and so is storage one byte smaller than the reported length.
    EXPECT_FALSE(
        aes_generate_symmetric_key(algorithm, &key, object, object_size, kNistKey.data(), 16));
    EXPECT_FALSE(
        aes_generate_symmetric_key(algorithm, &key, object, object_size - 1, kNistKey.data(), 32));
    EXPECT_EQ(key, nullptr);
    ASSERT_TRUE(
        aes_generate_symmetric_key(algorithm, &key, object, object_size, kNistKey.data(), 32));
    EXPECT_NE(key, nullptr);

    aes_destroy_key(key);
    aes_key_object_free(object);
    aes_close_algorithm_provider(algorithm);
}

// Each thread keeps its own keyed context; a key made later in the very same
// storage must not be served by a context keyed for the one destroyed there.
TEST(AesLayer, ANewKeyInReusedStorageIsNotTakenForTheOldOne) {
    const Bytes other_key(32, 0x42);
    AesAlgorithm* algorithm = nullptr;
    ASSERT_TRUE(aes_open_algorithm_provider(&algorithm));
    ASSERT_TRUE(aes_set_chaining_mode_cbc(algorithm));
    std::uint32_t object_size = 0;
    ASSERT_TRUE(aes_get_object_length(algorithm, &object_size));
    std::uint8_t* object = aes_key_object_alloc(object_size);
    const Bytes payload(100, 0x33);

    Bytes expected = payload;
    // 100 bytes pad to 112: 12 bytes of the value 12.
    expected.insert(expected.end(), 12, 12);

    AesKey* key = nullptr;
    ASSERT_TRUE(
        aes_generate_symmetric_key(algorithm, &key, object, object_size, kNistKey.data(), 32));
    EXPECT_EQ(raw_decrypt(kNistKey, kNistIv, encrypt(key, payload, kNistIv)), expected);
    Bytes first_on_other_thread;
    // The other thread needs a context of its own for this key, and it must give the same
    // ciphertext as this thread.
    std::thread([&] { first_on_other_thread = encrypt(key, payload, kNistIv); }).join();
    EXPECT_EQ(first_on_other_thread, encrypt(key, payload, kNistIv));
    aes_destroy_key(key);
    Bytes iv = kNistIv;
    std::uint32_t size = 0;
    // The key lives inside object, so its address stays valid, yet the layer must still refuse it.
    EXPECT_FALSE(aes_encrypt(key, payload.data(), 100, iv.data(), 16, nullptr, 0, &size))
        << "a destroyed key is refused while its storage still exists";

    AesKey* again = nullptr;
    ASSERT_TRUE(
        aes_generate_symmetric_key(algorithm, &again, object, object_size, other_key.data(), 32));
    // The new key lands at the same address as the destroyed one, which is the case under test.
    ASSERT_EQ(static_cast<void*>(again), static_cast<void*>(key));
    // Decrypting with other_key succeeds only if this thread's context was rekeyed and not reused
    // from the old key.
    EXPECT_EQ(raw_decrypt(other_key, kNistIv, encrypt(again, payload, kNistIv)), expected);
    Bytes decrypted(112);
    const Bytes ciphertext = encrypt(again, payload, kNistIv);
    iv = kNistIv;
    ASSERT_TRUE(
        aes_decrypt(again, ciphertext.data(), 112, iv.data(), 16, decrypted.data(), 112, &size));
    // The real decrypt strips the 12 padding bytes and reports the payload length.
    EXPECT_EQ(size, 100u);

    aes_destroy_key(again);
    aes_key_object_free(object);
    aes_close_algorithm_provider(algorithm);
}

TEST(AesLayer, AnArmedFaultFailsItsStepOnce) {
    // Clears anything armed earlier, so that the key below is built with no faults.
    aes_clear_faults();
    LayerKey ready(kNistKey);
    ASSERT_NE(ready.key, nullptr);

    AesAlgorithm* algorithm = nullptr;
    aes_arm_fault(AesFault::open_algorithm_provider);
    EXPECT_FALSE(aes_open_algorithm_provider(&algorithm));
    // A failed open leaves the out-pointer null.
    EXPECT_EQ(algorithm, nullptr);
    ASSERT_TRUE(aes_open_algorithm_provider(&algorithm));

    aes_arm_fault(AesFault::set_chaining_mode);
    EXPECT_FALSE(aes_set_chaining_mode_cbc(algorithm));
    EXPECT_TRUE(aes_set_chaining_mode_cbc(algorithm));

    std::uint32_t object_size = 0;
    aes_arm_fault(AesFault::get_object_length);
    EXPECT_FALSE(aes_get_object_length(algorithm, &object_size));
    EXPECT_TRUE(aes_get_object_length(algorithm, &object_size));

    aes_arm_fault(AesFault::key_object_alloc);
    EXPECT_EQ(aes_key_object_alloc(object_size), nullptr);
    // Only the armed call fails; the fault is spent once it has fired.
    std::uint8_t* object = aes_key_object_alloc(object_size);
    ASSERT_NE(object, nullptr);

    AesKey* key = nullptr;
    aes_arm_fault(AesFault::generate_symmetric_key);
    EXPECT_FALSE(
        aes_generate_symmetric_key(algorithm, &key, object, object_size, kNistKey.data(), 32));
    EXPECT_EQ(key, nullptr);
    EXPECT_TRUE(
        aes_generate_symmetric_key(algorithm, &key, object, object_size, kNistKey.data(), 32));

    std::uint8_t random[16];
    aes_arm_fault(AesFault::system_random);
    EXPECT_FALSE(system_random(random, 16));
    EXPECT_TRUE(system_random(random, 16));

    aes_arm_fault(AesFault::system_random);
    aes_arm_fault(AesFault::open_algorithm_provider);
    // Clearing disarms both faults at once, even though neither has fired.
    aes_clear_faults();
    EXPECT_TRUE(system_random(random, 16));

    aes_destroy_key(key);
    aes_key_object_free(object);
    aes_close_algorithm_provider(algorithm);
}

TEST(AesLayer, SystemRandomFillsWholeBuffers) {
    // Larger than one read of the host's generator may give.
    Bytes a(100'000, 0);
    Bytes b(100'000, 0);
    ASSERT_TRUE(system_random(a.data(), static_cast<std::uint32_t>(a.size())));
    ASSERT_TRUE(system_random(b.data(), static_cast<std::uint32_t>(b.size())));
    // Two full draws matching would mean the source repeats itself.
    EXPECT_NE(a, b);
    // A tail left unwritten would stay zero; 4 KiB of zeros from a working
    // generator does not happen.
    EXPECT_NE(Bytes(a.end() - 4096, a.end()), Bytes(4096, 0));
    EXPECT_NE(Bytes(b.end() - 4096, b.end()), Bytes(4096, 0));
    // A request for zero bytes succeeds.
    EXPECT_TRUE(system_random(a.data(), 0));
}

#ifndef _WIN32
// The client forks for every host command line; a child must not hand out
// the bytes its parent still holds for its own next IVs.
TEST(AesLayer, AForkedChildDrawsOtherBytesThanItsParent) {
    std::uint8_t warm[16];
    // Draws once before the fork, so the parent holds generator state that the child inherits.
    ASSERT_TRUE(system_random(warm, 16));
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::uint8_t drawn[16] = {};
        const bool ok = system_random(drawn, 16) && write(fds[1], drawn, 16) == 16;
        // _exit skips the test framework's exit handlers, which must run only in the parent.
        _exit(ok ? 0 : 1);
    }
    close(fds[1]);
    Bytes parent(16);
    ASSERT_TRUE(system_random(parent.data(), 16));
    Bytes from_child(16);
    EXPECT_EQ(read(fds[0], from_child.data(), 16), 16);
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Equal blocks would mean the child reused bytes that the parent handed out after the fork.
    EXPECT_NE(parent, from_child);
}
#endif  // Windows starts host commands as new processes: nothing is forked.

}  // namespace
}  // namespace tarn
