// The server's unwrapping of a key datagram. The first byte says whether the
// rest arrives as it is, or is first wrapped for the server's key the way a
// client wraps its session key (RSA-OAEP, SHA-1), so the fuzzer also reaches
// the path of a datagram that unwraps. A result is 32 bytes or nothing, and
// a wrapped text comes back exactly when it is 32 bytes long. Bound by RSA:
// a few hundred runs a second.

#include <cstdint>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_key.h"
#include "server/key_directory.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static EVP_PKEY* const key = tarn::fuzzing::fuzz_private_key();
    if (size == 0 || size > 1024) {
        return 0;
    }
    const std::uint8_t* rest = data + 1;
    const std::size_t rest_size = size - 1;
    if ((data[0] & 1) == 0) {
        const std::vector<std::uint8_t> k = tarn::unwrap_session_key(key, rest, rest_size);
        FUZZ_CHECK(k.empty() || k.size() == 32);
        return 0;
    }
    // OAEP with SHA-1 carries at most 256 - 42 bytes under a 2048-bit key.
    if (rest_size > 214) {
        return 0;
    }
    const std::vector<std::uint8_t> datagram = tarn::fuzzing::wrap_for(key, rest, rest_size);
    FUZZ_CHECK(datagram.size() == 256);
    const std::vector<std::uint8_t> k =
        tarn::unwrap_session_key(key, datagram.data(), datagram.size());
    if (rest_size == 32) {
        FUZZ_CHECK(k == std::vector<std::uint8_t>(rest, rest + rest_size));
    } else {
        FUZZ_CHECK(k.empty());
    }
    return 0;
}
