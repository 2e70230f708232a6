#include "control/key_exchange.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <atomic>
#include <cstdio>
#include <vector>

#include "core/packet_cipher.h"
#include "platform/sockets.h"

namespace tarn {

namespace {

constexpr const char* kPublicKeyFile = "server_public.pem";

std::atomic<const KeyExchangeProbe*> g_probe{nullptr};

void report_release(const KeyExchangeProbe* probe, std::string_view what) {
    if (probe != nullptr && probe->released) {
        probe->released(what);
    }
}

}  // namespace

void set_key_exchange_probe(const KeyExchangeProbe* probe) {
    g_probe.store(probe);
}

// Every exit releases exactly what exists at that point, in the order context,
// key, buffer; the library's error queue is left alone: the user is shown the
// step, never the library's reason.
bool exchange_session_key(SessionState& s, const std::string& address_text, std::uint16_t port) {
    const KeyExchangeProbe* probe = g_probe.load();

    std::FILE* file = std::fopen(kPublicKeyFile, "rb");
    if (file == nullptr) {
        set_status(s, "Failed to open server_public.pem");
        return false;
    }
    EVP_PKEY* key = PEM_read_PUBKEY(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    report_release(probe, "file");
    if (key == nullptr) {
        set_status(s, "Failed to parse public key with EVP");
        return false;
    }

    auto free_key = [&] {
        EVP_PKEY_free(key);
        report_release(probe, "key");
    };
    EVP_PKEY_CTX* context =
        probe != nullptr && probe->fail_context ? nullptr : EVP_PKEY_CTX_new(key, nullptr);
    if (context == nullptr) {
        set_status(s, "Failed to create EVP_PKEY_CTX");
        free_key();
        return false;
    }
    auto free_context_and_key = [&] {
        EVP_PKEY_CTX_free(context);
        report_release(probe, "context");
        free_key();
    };

    if (EVP_PKEY_encrypt_init(context) <= 0) {
        set_status(s, "EVP_PKEY_encrypt_init failed");
        free_context_and_key();
        return false;
    }
    // No OAEP or MGF1 digest and no label are set: the server expects the
    // library's defaults (SHA-1, MGF1 with SHA-1, empty label).
    const int padding_set = probe != nullptr && probe->fail_padding
                                ? 0
                                : EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_OAEP_PADDING);
    if (padding_set <= 0) {
        set_status(s, "Failed to set RSA OAEP padding");
        free_context_and_key();
        return false;
    }

    std::size_t length = 0;
    const int sized =
        probe != nullptr && probe->fail_size_query
            ? 0
            : EVP_PKEY_encrypt(context, nullptr, &length, session_key.data(), session_key.size());
    if (sized <= 0) {
        set_status(s, "EVP_PKEY_encrypt failed (size)");
        free_context_and_key();
        return false;
    }

    std::vector<std::uint8_t> ciphertext(length, 0);
    auto free_buffer = [&] {
        std::vector<std::uint8_t>().swap(ciphertext);
        report_release(probe, "buffer");
    };
    if (EVP_PKEY_encrypt(context, ciphertext.data(), &length, session_key.data(),
                         session_key.size()) <= 0) {
        set_status(s, "EVP_PKEY_encrypt failed (data)");
        free_context_and_key();
        free_buffer();
        return false;
    }
    free_context_and_key();

    // The text is not checked: one that does not convert leaves 0.0.0.0,
    // which the socket layer refuses, and Connect reports the failed send.
    const Ipv4Endpoint to = make_endpoint(address_text, port);
    const std::int64_t sent = udp_send_to(s.udp_socket, ciphertext.data(), length, to);
    const bool whole = sent >= 0 && static_cast<std::size_t>(sent) == length;
    free_buffer();
    return whole;
}

}  // namespace tarn
