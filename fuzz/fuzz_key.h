#pragma once
// The server's RSA key pair for the fuzz targets: a key made for them alone
// and used nowhere else, fixed so that the committed seeds (key datagrams
// wrapped for it) stay valid from run to run.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdint>
#include <vector>

#include "fuzz/fuzz_check.h"

namespace tarn::fuzzing {

inline constexpr const char* kFuzzPrivateKeyPem =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIIEvgIBADANBgkqhkiG9w0BAQEFAASCBKgwggSkAgEAAoIBAQC20qiffzXjezdT\n"
    "vYHFbYGP/j4kkz5qkTJkc9uLuexjwAMADvWxJksfHFz+0O7pgNkJh8g9DvJjORSL\n"
    "9N9C1nA7p3ndflFG0aw6W9NZ5uKumhsWMw0DTsFDSCPBwv7oafFof/Hhu321cWgf\n"
    "RIRV7+dqYuQoQCLQZhTJHwu2nhKfhverE42RtRqu2JLbrSwpXazeElr987I138Al\n"
    "uscnixCzsDqpIzZ7GKVODuuHWrP/WVbTqZfanFQD0n9kAlBVYmHFN5YLjjt3ZOdF\n"
    "eeGqQpZCRTeo6XzI7d5auLOYYd5swKXPOHPxEXLtVNKv+e4r8zLgBlx1T5JOk5R7\n"
    "Rsd0NJPRAgMBAAECggEALG57E7RPbPc7pYrneItaExw3jx0H7M9X32j24PjxFfcK\n"
    "458/H+wOEsQKZ9VwUuiBFttck1ZIG0w6jZ8YCX7jLORRbj6uUxdPE6nQbkd6LPQA\n"
    "BD+o+HZR6t+j7QnOeL6SsJJzvygZb5jdtMeqn9YbuFPLXmrj6yD8CTsV1i6JmSJC\n"
    "HvHqTL4Ga8LMn26ToFdV2zjQaJqRwEHpPU692WjcP6Wy9fkAa5zxrn/O3/Zg9nmv\n"
    "Htpyf6cBiW8hJFo9RlVv4oYNDkex6ondWk54SDctbT9Y1XRTe0JT0gfeTmfsdpMn\n"
    "iscNJYoiwU/ei8cRVuLySvTqZiEOxaG2Lr8POIKZhwKBgQD9oEi8mQ43gJ3VD69p\n"
    "9MLt+mRauyE8bOKHekufVJje/NlMtia4w6JPiHHapGHj+pfrU8qyB1H35SJWJ1UQ\n"
    "gvbBkoQZjtmSRJNHnGjHFfqL12wjQeydExuLMI7JBDHstjs6X0smon4kx8DSqell\n"
    "5zmwejlQ++G6WtsnbqhFoTVd6wKBgQC4iLjoQBD5OEmaQ548ojCMnuStvpNBiwzF\n"
    "mctpPO1MJ2YAAyPc+nz12aYDNEvewG12QnitS60HJM8oBAm69nfm4xG+fjA71dEi\n"
    "nG2qc8I5W/noOrRe0BRiBrx2hUSboH3QurI+W5Tyr2ifLrodZqRKVEMcMHmmkLIr\n"
    "KM6Y+dsaMwKBgQClAvav9ejBBaYqrATVrBBzItjOCzgJh1IvEMtIw5KeaeW7Ojuh\n"
    "NG9SzZQ9y3uBB1Z2HlMfVxHmdibL5NU8Y+jFcl0N/9ngh0tHaSTmeo9DEophug+G\n"
    "9pqSCaqscFVHDB0m0j8jyM7HgUscBL48tZ7cCflmjiqDw38Yfa9vdf4xtwKBgCKs\n"
    "9moWF9ps/E+zoxlrtMnH1drcM9meInFDPBjzbPfhc2ZPML8GhtK/6lUxz4v1Btyx\n"
    "EvIlhUcRYKf5UkbCp7dINf5gwfmMbTcew/DCvd1/bg94cIpceWgOMf3nfwPrfZjq\n"
    "bDIRjYSo93TqF+kMb5TUDqROa52kFQbNLT1LviNHAoGBAJanDjIhuBwIyGtM4mOq\n"
    "DGLPrZT6oNmcJYga58SJhHPXd/3WqP1A/ZmVdxDAOsjGcsBT24Nfw0impT7ONQWp\n"
    "TVDUPLcrHWy9owFyTofeC2rR0OBF0r8kcwH+lLlkQwQENRaXT+I7v4EKMpoMODBk\n"
    "JrFe4hadcKPIxDRzkYOpFCnf\n"
    "-----END PRIVATE KEY-----\n";

// The key, read once; the caller keeps it for the process's life.
inline EVP_PKEY* fuzz_private_key() {
    BIO* bio = BIO_new_mem_buf(kFuzzPrivateKeyPem, -1);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    FUZZ_CHECK(key != nullptr);
    return key;
}

// `text` wrapped for `key` as a client wraps its session key (RSA-OAEP,
// SHA-1); empty when RSA refuses it (a text too long for the key).
inline std::vector<std::uint8_t> wrap_for(EVP_PKEY* key, const std::uint8_t* text,
                                          std::size_t size) {
    std::vector<std::uint8_t> out;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    std::size_t n = 0;
    if (ctx != nullptr && EVP_PKEY_encrypt_init(ctx) > 0 &&
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) > 0 &&
        EVP_PKEY_encrypt(ctx, nullptr, &n, text, size) > 0) {
        out.resize(n);
        if (EVP_PKEY_encrypt(ctx, out.data(), &n, text, size) > 0) {
            out.resize(n);
        } else {
            out.clear();
        }
    }
    EVP_PKEY_CTX_free(ctx);
    return out;
}

}  // namespace tarn::fuzzing
