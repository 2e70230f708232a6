#pragma once
// The server's RSA key pair in its key directory: "private.pem" (the
// server's alone, mode 0600) and "server_public.pem" (what clients are given).
// A directory without either gets a new 2048-bit pair; one with only one of
// them is a mistake the operator must resolve, never papered over.

#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tarn {

inline constexpr const char* kPrivateKeyFile = "private.pem";
inline constexpr const char* kPublicKeyFile = "server_public.pem";

struct KeyDirectoryResult {
    EVP_PKEY* key = nullptr;  // the private key; the caller frees it
    bool created = false;     // a new pair was made
    std::string error;        // one line, when key is null
    std::string warning;      // e.g. a private key others may read
};

KeyDirectoryResult load_key_directory(const std::string& directory);

// The 32-byte session key a key datagram carries (RSA-OAEP, SHA-1, empty
// label), or empty when it does not unwrap to 32 bytes.
std::vector<std::uint8_t> unwrap_session_key(EVP_PKEY* key, const std::uint8_t* datagram,
                                             std::size_t size);

}  // namespace tarn
