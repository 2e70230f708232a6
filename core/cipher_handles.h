#pragma once
// The handles of one open packet cipher: what the client's session record
// holds for its one session, and what the server holds for each client.

#include <cstdint>

#include "platform/aes.h"

namespace tarn {

// Closed: all four clear. Open: from a successful open_cipher until
// release_cipher. Only aes_key is read while traffic flows.
struct PacketCipher {
    AesAlgorithm* aes_algorithm = nullptr;
    AesKey* aes_key = nullptr;
    std::uint8_t* aes_key_object = nullptr;
    std::uint32_t aes_key_object_size = 0;
};

}  // namespace tarn
