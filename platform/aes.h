#pragma once
// AES-256-CBC and the system's random source, offered the way the packet
// cipher expects of the host's cryptographic provider.

#include <cstdint>

namespace tarn {

// Opaque provider and key objects; the key lives in storage that the caller
// allocates with the size the provider reports.
struct AesAlgorithm;
struct AesKey;

}  // namespace tarn
