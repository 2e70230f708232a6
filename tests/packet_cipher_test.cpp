/*
 * Tests the packet cipher: open_cipher and release_cipher bracket a SessionState's AES handles,
 * and encrypt_packet turns a payload into a datagram of a 16-byte IV followed by AES-256-CBC
 * ciphertext with PKCS #7 padding under session_key, which decrypt_packet reverses or refuses with
 * an empty result. The fixture opens the cipher in SetUp and releases it in TearDown, while the
 * lifecycle tests manage their own states. aes_arm_fault and aes_clear_faults make single setup or
 * randomness steps fail. Local helpers convert hex and build raw CBC datagrams so the format can
 * be checked against the openssl command line and against deliberately bad padding.
 */
#include "core/packet_cipher.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/aes.h"
#include "tests/support/test_support.h"

namespace tarn {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Writes two lowercase digits per byte, high nibble first, so 0xa5 becomes "a5". That is the same
// text the od pipeline below produces once spaces and newlines are removed.
std::string to_hex(const std::uint8_t* data, std::size_t size) {
    static const char* const kDigits = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < size; ++i) {
        out += kDigits[data[i] >> 4];
        out += kDigits[data[i] & 15];
    }
    return out;
}

std::string to_hex(const Bytes& b) {
    return to_hex(b.data(), b.size());
}

// Reads the string in pairs of digits, so a trailing odd character is ignored.
Bytes from_hex(const std::string& hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// Each test seeds its own mt19937, so the payloads are the same on every run.
Bytes random_payload(std::mt19937& rng, std::size_t n) {
    std::uniform_int_distribution<int> byte(0, 255);
    Bytes p(n);
    for (auto& b : p) {
        b = static_cast<std::uint8_t>(byte(rng));
    }
    return p;
}

Bytes encrypt(const SessionState& s, const Bytes& payload) {
    return encrypt_packet(s, payload.data(), static_cast<std::uint32_t>(payload.size()));
}

// Passes only the first length bytes as the datagram, so a test can give a length shorter or
// longer than the bytes that are really there.
Bytes decrypt(const SessionState& s, const Bytes& datagram, std::size_t length) {
    return decrypt_packet(s, datagram.data(), static_cast<std::uint32_t>(length));
}

Bytes decrypt(const SessionState& s, const Bytes& datagram) {
    return decrypt(s, datagram, datagram.size());
}

// IV and raw CBC blocks under the session key with no padding added, so a
// test can put any final block, bad padding included, into a datagram.
Bytes datagram_of_raw_blocks(const Bytes& iv, const Bytes& blocks) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes out = iv;
    out.resize(iv.size() + blocks.size());
    int head = 0;
    int tail = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, session_key.data(), iv.data());
    // Padding is off, so the given blocks are encrypted exactly as they are and must already add
    // up to a multiple of 16 bytes.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, out.data() + iv.size(), &head, blocks.data(),
                      static_cast<int>(blocks.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + iv.size() + head, &tail);
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

// Both release_cipher and a failed open_cipher are expected to leave all four handle fields
// zeroed.
void expect_closed(const SessionState& s) {
    EXPECT_EQ(s.cipher.aes_algorithm, nullptr);
    EXPECT_EQ(s.cipher.aes_key, nullptr);
    EXPECT_EQ(s.cipher.aes_key_object, nullptr);
    EXPECT_EQ(s.cipher.aes_key_object_size, 0u);
}

class PacketCipher : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(open_cipher(s)); }
    void TearDown() override { release_cipher(s); }
    SessionState s;
};

// The datagram is 16 + 16 * (payload / 16 + 1) bytes. For example, 15 gives 32, 16 gives 48
// because a full block of padding is added, 1500 gives 16 + 94 * 16 = 1520, and 4079 gives 4096.
// An empty payload gives 32 even with a null pointer: the IV plus one block of padding.
TEST_F(PacketCipher, DatagramLengthFollowsThePayloadLength) {
    struct Case {
        std::uint32_t payload;
        std::size_t datagram;
    };
    const Bytes payload(4079, 0xa5);
    for (const Case c : {Case{0, 32}, Case{15, 32}, Case{16, 48}, Case{17, 48}, Case{32, 64},
                         Case{1500, 1520}, Case{4079, 4096}}) {
        EXPECT_EQ(encrypt_packet(s, payload.data(), c.payload).size(), c.datagram) << c.payload;
    }
    EXPECT_EQ(encrypt_packet(s, nullptr, 0).size(), 32u);
}

TEST_F(PacketCipher, EveryPayloadUpTo4079BytesComesBack) {
    std::mt19937 rng(4079);
    for (std::uint32_t n = 0; n <= 4079; ++n) {
        const Bytes payload = random_payload(rng, n);
        const Bytes datagram = encrypt(s, payload);
        // This is the same length rule written as 32 + 16 * (n / 16).
        ASSERT_EQ(datagram.size(), 32u + 16u * (n / 16)) << n;
        ASSERT_EQ(decrypt(s, datagram), payload) << n;
    }
}

// The datagram is checked against the OpenSSL command line, which knows
// nothing of this code: the IV in front, then plain AES-256-CBC with PKCS #7
// padding under the session key; and the other way round.
TEST_F(PacketCipher, AgreesWithTheOpensslCommandLine) {
    ASSERT_FALSE(testing::run_output("command -v openssl").empty())
        << "the openssl command line is one of the build's dependencies";
    testing::TempDir dir;
    const std::string file = dir.path + "/payload.bin";
    const std::string key_hex = to_hex(session_key.data(), session_key.size());
    std::mt19937 rng(3602);
    for (const std::size_t n : {0, 1, 15, 16, 100, 1400}) {
        SCOPED_TRACE(n);
        const Bytes payload = random_payload(rng, n);
        ASSERT_TRUE(testing::write_file(file, std::string(payload.begin(), payload.end())));
        // Passing -K and -iv as raw hex means openssl does no key derivation. The od and tr
        // pipeline flattens the ciphertext into one lowercase hex string that can be compared with
        // to_hex.
        const auto openssl_enc = [&](const std::string& iv_hex) {
            return testing::run_output("openssl enc -aes-256-cbc -K " + key_hex + " -iv " + iv_hex +
                                       " -in " + file + " | od -An -v -tx1 | tr -d ' \\n'");
        };

        const Bytes datagram = encrypt(s, payload);
        ASSERT_GE(datagram.size(), 32u);
        // Giving openssl the datagram's own IV means it must reproduce every byte after that IV.
        EXPECT_EQ(to_hex(datagram.data() + 16, datagram.size() - 16),
                  openssl_enc(to_hex(datagram.data(), 16)));

        const std::string iv_hex = to_hex(random_payload(rng, 16));
        const std::string ciphertext_hex = openssl_enc(iv_hex);
        // There are two hex characters per byte, so n = 16 expects 32 * 2 = 64 characters.
        ASSERT_EQ(ciphertext_hex.size(), 32 * (n / 16 + 1));
        EXPECT_EQ(decrypt(s, from_hex(iv_hex + ciphertext_hex)), payload);
    }
}

// Each call draws a fresh IV, and CBC carries that IV through every block. So two encryptions of
// the same payload differ in both parts.
TEST_F(PacketCipher, OnePayloadTwiceGivesTwoDatagrams) {
    const Bytes payload(64, 0x11);
    const Bytes first = encrypt(s, payload);
    const Bytes second = encrypt(s, payload);
    ASSERT_EQ(first.size(), 96u);
    ASSERT_EQ(second.size(), 96u);
    EXPECT_NE(Bytes(first.begin(), first.begin() + 16), Bytes(second.begin(), second.begin() + 16));
    EXPECT_NE(Bytes(first.begin() + 16, first.end()), Bytes(second.begin() + 16, second.end()));
    EXPECT_EQ(decrypt(s, first), payload);
    EXPECT_EQ(decrypt(s, second), payload);
}

TEST_F(PacketCipher, RefusesWhatIsNotIvAndWholeBlocks) {
    std::mt19937 rng(16);
    const Bytes datagram = encrypt(s, random_payload(rng, 200));
    ASSERT_EQ(datagram.size(), 224u);
    Bytes copy = datagram;
    for (std::size_t length = 0; length <= datagram.size() + 20; ++length) {
        // Only a length of more than 16 bytes that leaves whole blocks after the IV has the right
        // shape. Lengths 32 and 48 are skipped here, while 16 (an IV alone), 33, and 225 must be
        // refused.
        const bool whole = length > 16 && (length - 16) % 16 == 0;
        if (whole) {
            continue;
        }
        // Bytes beyond the 224-byte datagram are filled with 0x77. The first 224 bytes are never
        // touched by the test, so the check below shows that decrypt_packet does not write into
        // its input.
        copy.resize(std::max(length, datagram.size()), 0x77);
        EXPECT_TRUE(decrypt(s, copy, length).empty()) << length;
    }
    EXPECT_EQ(copy.size(), datagram.size() + 20);
    EXPECT_EQ(Bytes(copy.begin(), copy.begin() + 224), datagram) << "the datagram is only read";
}

TEST_F(PacketCipher, RefusesBadPadding) {
    const Bytes iv(16, 0x3c);
    const Bytes first_block(16, 'p');
    // The filler goes before the tail, so the tail bytes end the block where the PKCS #7 count and
    // its repeats are read.
    const auto last_block = [](std::initializer_list<std::uint8_t> tail) {
        Bytes b(16 - tail.size(), 'q');
        b.insert(b.end(), tail);
        return b;
    };
    struct Case {
        const char* what;
        Bytes last;
    };
    // Each case breaks PKCS #7 in one way: the count is 0 or above 16, or a byte covered by the
    // count differs from it.
    const Case bad[] = {
        {"pad count 0", last_block({0x00})},
        {"pad count 17", last_block({0x11})},
        {"pad count 255", last_block({0xff})},
        {"two, but the byte before is 1", last_block({0x01, 0x02})},
        {"three, one of them 4", last_block({0x04, 0x03, 0x03})},
        {"a whole block of 16 with one 15",
         last_block({0x0f, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16})},
    };
    for (const Case& c : bad) {
        for (const bool two_blocks : {false, true}) {
            Bytes blocks = two_blocks ? first_block : Bytes();
            blocks.insert(blocks.end(), c.last.begin(), c.last.end());
            EXPECT_TRUE(decrypt(s, datagram_of_raw_blocks(iv, blocks)).empty())
                << c.what << (two_blocks ? " after a block" : "");
        }
    }
    // The same construction with sound padding decrypts, so the refusals
    // above are about the padding alone.
    Bytes blocks = first_block;
    // A count of 2 strips two bytes, so 32 bytes of blocks are expected to decrypt to 16 'p' bytes
    // and 14 'q' bytes.
    const Bytes good = last_block({0x02, 0x02});
    blocks.insert(blocks.end(), good.begin(), good.end());
    Bytes expected = first_block;
    expected.insert(expected.end(), good.begin(), good.end() - 2);
    EXPECT_EQ(decrypt(s, datagram_of_raw_blocks(iv, blocks)), expected);
}

// Nothing authenticates a datagram: a change the padding does not reveal
// goes through as a changed payload.
TEST_F(PacketCipher, AnAlteredIvAltersThePayload) {
    const Bytes payload(40, 0x00);
    Bytes datagram = encrypt(s, payload);
    // CBC XORs the IV into the first decrypted block, so flipping bit 7 of IV byte 3 flips the
    // same bit of payload byte 3. The 40-byte payload ends in a last block that holds eight bytes
    // of padding with the value 8, and that block is untouched by the change.
    datagram[3] ^= 0x80;
    Bytes expected = payload;
    expected[3] ^= 0x80;
    EXPECT_EQ(decrypt(s, datagram), expected);
}

TEST(PacketCipherLifecycle, NothingBeforeOpenNorAfterRelease) {
    SessionState s;
    const Bytes payload(100, 7);
    // A state that was never opened encrypts nothing.
    EXPECT_TRUE(encrypt(s, payload).empty());

    ASSERT_TRUE(open_cipher(s));
    EXPECT_NE(s.cipher.aes_algorithm, nullptr);
    EXPECT_NE(s.cipher.aes_key, nullptr);
    EXPECT_NE(s.cipher.aes_key_object, nullptr);
    EXPECT_GT(s.cipher.aes_key_object_size, 0u);
    const Bytes datagram = encrypt(s, payload);
    ASSERT_EQ(decrypt(s, datagram), payload);

    release_cipher(s);
    expect_closed(s);
    EXPECT_TRUE(encrypt(s, payload).empty());
    EXPECT_TRUE(decrypt(s, datagram).empty());
    // A second release on a state that is already closed is allowed and leaves it closed.
    release_cipher(s);
    expect_closed(s);

    // The key is fixed, so a datagram of one session opens in the next.
    ASSERT_TRUE(open_cipher(s));
    EXPECT_EQ(decrypt(s, datagram), payload);
    release_cipher(s);

    SessionState never_opened;
    EXPECT_TRUE(decrypt(never_opened, datagram).empty());
}

TEST(PacketCipherLifecycle, EachSetUpFailureGivesItsMessageAndLeavesNoHandle) {
    struct Case {
        AesFault step;
        const char* message;
    };
    for (const Case& c : {
             Case{AesFault::open_algorithm_provider,
                  "Error: Failed to open AES algorithm provider."},
             Case{AesFault::set_chaining_mode, "Error: Failed to set CBC chaining mode."},
             Case{AesFault::get_object_length, "Error: Failed to get key object size."},
             Case{AesFault::key_object_alloc, "Error: Memory allocation failed for key object."},
             Case{AesFault::generate_symmetric_key, "Error: Failed to generate symmetric key."},
         }) {
        SCOPED_TRACE(c.message);
        // Faults are cleared before each case, so only the fault armed below is in effect. The
        // second open in the same case is expected to succeed without clearing again.
        aes_clear_faults();
        SessionState s;
        aes_arm_fault(c.step);
        EXPECT_FALSE(open_cipher(s));
        EXPECT_EQ(read_status(s), c.message);
        expect_closed(s);
        EXPECT_TRUE(encrypt_packet(s, nullptr, 0).empty());
        // Nothing half-made is left behind to trip the next attempt.
        ASSERT_TRUE(open_cipher(s));
        EXPECT_EQ(encrypt_packet(s, nullptr, 0).size(), 32u);
        release_cipher(s);
    }
}

TEST_F(PacketCipher, NoRandomnessDropsThePacketSilently) {
    // A known status is set first, so the test can show that a randomness failure leaves the
    // status alone, unlike the setup failures above.
    set_status(s, "VPN Connected");
    aes_arm_fault(AesFault::system_random);
    EXPECT_TRUE(encrypt(s, Bytes(20, 1)).empty());
    EXPECT_EQ(read_status(s), "VPN Connected");
    // A 20-byte payload gives 16 + 32 = 48. The test expects this very next encrypt to succeed
    // once the one failed call has passed.
    EXPECT_EQ(encrypt(s, Bytes(20, 1)).size(), 48u);
}

// The outbound pump, the usage reporter and the inbound pump all use the one
// key at once, without a lock.
TEST_F(PacketCipher, SeveralThreadsShareOneKey) {
    std::mt19937 rng(3);
    std::vector<Bytes> payloads;
    std::vector<Bytes> datagrams;
    for (std::size_t i = 0; i < 64; ++i) {
        // Payload sizes run from 0 to 1499. Each datagram is made up front so the threads also
        // decrypt ciphertext they did not produce.
        payloads.push_back(random_payload(rng, (i * 97) % 1500));
        datagrams.push_back(encrypt(s, payloads.back()));
    }
    constexpr int kThreads = 4;
    constexpr int kRounds = 400;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                // With four threads, k = (4i + t) % 64 gives each thread a different payload in
                // every round.
                const std::size_t k = static_cast<std::size_t>(i * kThreads + t) % payloads.size();
                // Failures are counted in the atomic and checked once, after every thread has been
                // joined.
                if (decrypt(s, encrypt(s, payloads[k])) != payloads[k] ||
                    decrypt(s, datagrams[k]) != payloads[k]) {
                    ++wrong;
                }
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace tarn
