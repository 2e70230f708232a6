/*
 * Checks exchange_session_key, which reads server_public.pem from the working directory, encrypts
 * the 32-byte session key for the server with RSA-OAEP and sends it from the session socket as one
 * UDP datagram. Each test runs in a temporary directory. A receiver socket on this file's own
 * loopback address stands in for the server. A probe records, in order, each resource the exchange
 * releases, and can force single steps to fail. Keys are made once per suite. Failing cases check
 * the status message, the release trace, and that no datagram left.
 */
#include "control/key_exchange.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/packet_cipher.h"
#include "platform/sockets.h"
#include "tests/support/test_support.h"
#include "tests/support/udp_peer.h"

namespace tarn {
namespace {

// This file's own loopback address, so that parallel tests never meet.
constexpr const char* kLoopback = "127.30.3.2";
// Set before each exchange, so a failure that writes no message leaves this text in place.
constexpr const char* kBefore = "Starting VPN...";

using Trace = std::vector<std::string>;

// Writes the key as PEM into a memory BIO and copies the text out before freeing the BIO, since
// the data pointer belongs to it. private_part selects the unencrypted private key; otherwise the
// public key is written.
std::string pem_of(EVP_PKEY* key, bool private_part) {
    BIO* out = BIO_new(BIO_s_mem());
    if (private_part) {
        EXPECT_EQ(PEM_write_bio_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr), 1);
    } else {
        EXPECT_EQ(PEM_write_bio_PUBKEY(out, key), 1);
    }
    char* data = nullptr;
    const long size = BIO_get_mem_data(out, &data);
    std::string text(data, static_cast<std::size_t>(size));
    BIO_free(out);
    return text;
}

class KeyExchange : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // A 2048-bit modulus makes each wrapped key a 256-byte datagram.
        rsa2048_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t{2048});
        // 64-byte modulus: OAEP with SHA-1 carries at most 22 bytes.
        rsa512_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t{512});
        // P-256 gives a public key that parses but cannot encrypt.
        ec_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
        ASSERT_NE(rsa2048_, nullptr);
        ASSERT_NE(rsa512_, nullptr);
        ASSERT_NE(ec_, nullptr);
    }
    static void TearDownTestSuite() {
        EVP_PKEY_free(rsa2048_);
        EVP_PKEY_free(rsa512_);
        EVP_PKEY_free(ec_);
    }

    void SetUp() override {
        // The key file is read by a relative name, so each test runs in its own temporary
        // directory, and TearDown restores the previous one.
        previous_dir_ = std::filesystem::current_path();
        ASSERT_FALSE(dir_.path.empty());
        std::filesystem::current_path(dir_.path);

        receiver_ = udp_open();
        ASSERT_TRUE(testing::bind_loopback(receiver_, kLoopback));
        port_ = testing::local_port(receiver_);
        // A 5 s timeout lets receive report nothing instead of blocking forever.
        ASSERT_TRUE(udp_set_receive_timeout(receiver_, 5000));

        s_.udp_socket = udp_open();
        ASSERT_NE(s_.udp_socket, kInvalidSocket);
        set_status(s_, kBefore);

        probe_.released = [this](std::string_view what) { trace_.emplace_back(what); };
        // The probe is process-wide, so TearDown removes it before probe_ is destroyed.
        set_key_exchange_probe(&probe_);
    }

    void TearDown() override {
        set_key_exchange_probe(nullptr);
        socket_close(s_.udp_socket);
        socket_close(receiver_);
        std::filesystem::current_path(previous_dir_);
    }

    static void write_key_file(const std::string& content) {
        ASSERT_TRUE(testing::write_file("server_public.pem", content));
    }

    bool exchange(const std::string& address = kLoopback) {
        // Cleared here so the trace holds only this call's releases.
        trace_.clear();
        return exchange_session_key(s_, address, port_);
    }

    // The next datagram at the server, if one comes.
    std::optional<std::vector<std::uint8_t>> receive() {
        std::vector<std::uint8_t> buffer(4096);
        const std::int64_t n = udp_receive_from(receiver_, buffer.data(), buffer.size(), nullptr);
        if (n < 0) {
            return std::nullopt;
        }
        buffer.resize(static_cast<std::size_t>(n));
        return buffer;
    }

    // Sends a marker from the client's socket: if the exchange had sent
    // anything, the marker would not be the first datagram at the server.
    void expect_nothing_was_sent() {
        const std::uint8_t marker[] = {'m', 'a', 'r', 'k'};
        ASSERT_EQ(
            udp_send_to(s_.udp_socket, marker, sizeof marker, make_endpoint(kLoopback, port_)), 4);
        const auto first = receive();
        ASSERT_TRUE(first.has_value());
        EXPECT_EQ(*first, std::vector<std::uint8_t>(marker, marker + 4));
    }

    // The server's side: RSA-OAEP with SHA-1 and MGF1-SHA-1 named outright,
    // so the test pins the wire format rather than the library's defaults.
    static std::vector<std::uint8_t> server_decrypt(const std::vector<std::uint8_t>& datagram) {
        EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(rsa2048_, nullptr);
        EXPECT_GT(EVP_PKEY_decrypt_init(c), 0);
        EXPECT_GT(EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_OAEP_PADDING), 0);
        EXPECT_GT(EVP_PKEY_CTX_set_rsa_oaep_md(c, EVP_sha1()), 0);
        EXPECT_GT(EVP_PKEY_CTX_set_rsa_mgf1_md(c, EVP_sha1()), 0);
        std::size_t n = 0;
        // The first call, with no output buffer, only reports the largest possible size. The
        // second call sets n to the real plaintext length; if it fails, the result is empty.
        EXPECT_GT(EVP_PKEY_decrypt(c, nullptr, &n, datagram.data(), datagram.size()), 0);
        std::vector<std::uint8_t> out(n);
        if (EVP_PKEY_decrypt(c, out.data(), &n, datagram.data(), datagram.size()) <= 0) {
            n = 0;
        }
        out.resize(n);
        EVP_PKEY_CTX_free(c);
        return out;
    }

    static inline EVP_PKEY* rsa2048_ = nullptr;
    static inline EVP_PKEY* rsa512_ = nullptr;
    static inline EVP_PKEY* ec_ = nullptr;

    testing::TempDir dir_;
    std::filesystem::path previous_dir_;
    SocketHandle receiver_ = kInvalidSocket;
    std::uint16_t port_ = 0;
    SessionState s_;
    KeyExchangeProbe probe_;
    Trace trace_;
};

TEST_F(KeyExchange, SendsTheSessionKeyWrappedForTheServer) {
    write_key_file(pem_of(rsa2048_, false));
    ASSERT_TRUE(exchange());
    EXPECT_EQ(read_status(s_), kBefore);
    // These four releases, in this order, are the full set. The failure cases below show how far
    // each failing step got.
    EXPECT_EQ(trace_, (Trace{"file", "context", "key", "buffer"}));
    const auto datagram = receive();
    ASSERT_TRUE(datagram.has_value());
    EXPECT_EQ(datagram->size(), 256u);
    EXPECT_EQ(server_decrypt(*datagram),
              std::vector<std::uint8_t>(session_key.begin(), session_key.end()));
}

TEST_F(KeyExchange, EachExchangeSendsDifferentBytesOfTheSameKey) {
    write_key_file(pem_of(rsa2048_, false));
    ASSERT_TRUE(exchange());
    ASSERT_TRUE(exchange());
    const auto first = receive();
    const auto second = receive();
    ASSERT_TRUE(first.has_value() && second.has_value());
    // OAEP padding is random, so two wraps of the same 32-byte key differ byte for byte yet
    // decrypt alike.
    EXPECT_NE(*first, *second);
    EXPECT_EQ(server_decrypt(*first), server_decrypt(*second));
    EXPECT_EQ(server_decrypt(*second).size(), 32u);
}

TEST_F(KeyExchange, EachBadKeyFileGivesItsStepsMessage) {
    struct Case {
        const char* what;
        std::function<std::optional<std::string>()> file;  // nullopt: no file
        const char* message;
        Trace released;
    };
    // Parsing succeeded, so the file, context and key are released, but no output buffer had been
    // made yet.
    const Trace after_parse = {"file", "context", "key"};
    const Case cases[] = {
        {"no file", [] { return std::nullopt; }, "Failed to open server_public.pem", {}},
        {"empty file",
         [] { return std::string(); },
         "Failed to parse public key with EVP",
         {"file"}},
        {"text, not PEM",
         [] { return std::string("ssh-rsa AAAAB3NzaC1yc2E server\n"); },
         "Failed to parse public key with EVP",
         {"file"}},
        {"cut-off PEM",
         [] {
             const std::string pem = pem_of(rsa2048_, false);
             return pem.substr(0, pem.size() / 2);
         },
         "Failed to parse public key with EVP",
         {"file"}},
        {"private key PEM",
         [] { return pem_of(rsa2048_, true); },
         "Failed to parse public key with EVP",
         {"file"}},
        // An EC key has a context, but no encryption.
        {"EC public key", [] { return pem_of(ec_, false); }, "EVP_PKEY_encrypt_init failed",
         after_parse},
        // The size query only reports the modulus length; the 32 bytes do
        // not fit until the encryption itself.
        {"RSA key too short for OAEP",
         [] { return pem_of(rsa512_, false); },
         "EVP_PKEY_encrypt failed (data)",
         {"file", "context", "key", "buffer"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Removed first, so the no-file case finds nothing and every other case writes a fresh
        // file; remove returns false when the file is absent.
        std::filesystem::remove("server_public.pem");
        if (const auto content = c.file()) {
            write_key_file(*content);
        }
        set_status(s_, kBefore);
        EXPECT_FALSE(exchange());
        EXPECT_EQ(read_status(s_), c.message);
        EXPECT_EQ(trace_, c.released);
        expect_nothing_was_sent();
    }
}

// No key file makes these steps fail with this library, so the probe does.
TEST_F(KeyExchange, StepsNoKeyFileCanFailStillReportAndRelease) {
    struct Case {
        // A pointer to one of the probe's bool flags, so each case forces a different fault.
        bool KeyExchangeProbe::*fault;
        const char* message;
        Trace released;
    };
    // When the context cannot be made, the file and key are still released. The later faults
    // release the context too, but never a buffer.
    const Case cases[] = {
        {&KeyExchangeProbe::fail_context, "Failed to create EVP_PKEY_CTX", {"file", "key"}},
        {&KeyExchangeProbe::fail_padding,
         "Failed to set RSA OAEP padding",
         {"file", "context", "key"}},
        {&KeyExchangeProbe::fail_size_query,
         "EVP_PKEY_encrypt failed (size)",
         {"file", "context", "key"}},
    };
    write_key_file(pem_of(rsa2048_, false));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        probe_.*c.fault = true;
        set_status(s_, kBefore);
        EXPECT_FALSE(exchange());
        // Cleared right after the call, so the next case fails only at its own step.
        probe_.*c.fault = false;
        EXPECT_EQ(read_status(s_), c.message);
        EXPECT_EQ(trace_, c.released);
        expect_nothing_was_sent();
    }
}

// A text that does not convert leaves 0.0.0.0, whose send fails; the status
// is Connect's to set.
TEST_F(KeyExchange, AddressThatDoesNotConvertFailsTheSendWithoutAMessage) {
    write_key_file(pem_of(rsa2048_, false));
    for (const char* address : {"localhost", "127.30.3.2 ", " 127.30.3.2", "", "0.0.0.0"}) {
        SCOPED_TRACE(address);
        EXPECT_FALSE(exchange(address));
        EXPECT_EQ(read_status(s_), kBefore);
        EXPECT_EQ(trace_, (Trace{"file", "context", "key", "buffer"}));
        expect_nothing_was_sent();
    }
}

TEST_F(KeyExchange, WithoutASocketTheSendFails) {
    write_key_file(pem_of(rsa2048_, false));
    const SocketHandle kept = s_.udp_socket;
    // The real socket is put back so that TearDown closes it.
    s_.udp_socket = kInvalidSocket;
    EXPECT_FALSE(exchange());
    EXPECT_EQ(read_status(s_), kBefore);
    s_.udp_socket = kept;
}

TEST_F(KeyExchange, RepeatedFailuresLeaveNoDescriptorOpen) {
    // The probe is removed, so only the library's own behaviour is counted.
    set_key_exchange_probe(nullptr);
    const std::string good = pem_of(rsa2048_, false);
    const std::string failing[] = {"", "not a key\n", pem_of(rsa2048_, true), pem_of(ec_, false),
                                   pem_of(rsa512_, false)};
    // One whole exchange first, so that whatever the library keeps open for
    // the rest of the process is already counted.
    write_key_file(good);
    ASSERT_TRUE(exchange());
    const int before = tarn::testing::open_descriptors();
    for (int i = 0; i < 200; ++i) {
        // Residues 0 to 4 write the five failing files, 5 removes the file, and 6 writes the good
        // key but sends to localhost, which does not convert. So all 200 exchanges must fail.
        switch (i % 7) {
            case 5:
                std::filesystem::remove("server_public.pem");
                break;
            case 6:
                write_key_file(good);
                break;
            default:
                write_key_file(failing[i % 7]);
        }
        EXPECT_FALSE(exchange(i % 7 == 6 ? "localhost" : kLoopback)) << i;
    }
    EXPECT_EQ(tarn::testing::open_descriptors(), before);
}

}  // namespace
}  // namespace tarn
