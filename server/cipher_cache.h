#pragma once
// Open packet ciphers shared by the clients whose session keys are equal.
// The host's AES layer keeps one keyed context per thread and direction and
// re-keys it whenever a call names another key object; every client of the
// released client wraps the same fixed key, so sharing one cipher among them
// keeps the one server thread on one keyed context. Clients with other keys
// get ciphers of their own.

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/packet_cipher.h"

namespace tarn {

struct SharedCipher {
    std::array<std::uint8_t, 32> key{};
    PacketCipher cipher;
    std::uint32_t users = 0;
};

struct CipherCache {
    std::vector<std::unique_ptr<SharedCipher>> entries;
};

// The open cipher for `key` (32 bytes), one more user counted; null when the
// cipher cannot be opened (`*failure` then names the step).
SharedCipher* cipher_acquire(CipherCache& cache, const std::uint8_t* key, const char** failure);
// One user fewer; the last one closes the cipher. Null is allowed.
void cipher_release(CipherCache& cache, SharedCipher* cipher);
// Closes every cipher, whatever its users.
void cipher_cache_clear(CipherCache& cache);

}  // namespace tarn
