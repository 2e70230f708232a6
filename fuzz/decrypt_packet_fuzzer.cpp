// decrypt_packet on any datagram: a payload comes only out of whole blocks
// after the IV, is shorter than the ciphertext, and encrypts and decrypts
// back to itself.

#include <cstdint>
#include <vector>

#include "core/packet_cipher.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static tarn::PacketCipher cipher = [] {
        tarn::PacketCipher c;
        FUZZ_CHECK(tarn::open_cipher(c, tarn::session_key.data(),
                                     static_cast<std::uint32_t>(tarn::session_key.size()),
                                     nullptr));
        return c;
    }();
    if (size > 65536) {
        return 0;
    }
    const auto length = static_cast<std::uint32_t>(size);
    const std::vector<std::uint8_t> payload = tarn::decrypt_packet(cipher, data, length);
    if (payload.empty()) {
        return 0;
    }
    FUZZ_CHECK(length >= 32 && (length - tarn::kIvSize) % 16 == 0);
    FUZZ_CHECK(payload.size() < length - tarn::kIvSize);
    FUZZ_CHECK(payload.size() + tarn::kIvSize + 16 >= length);  // 1 to 16 bytes of padding

    const std::vector<std::uint8_t> again =
        tarn::encrypt_packet(cipher, payload.data(), static_cast<std::uint32_t>(payload.size()));
    FUZZ_CHECK(again.size() == length);
    FUZZ_CHECK(tarn::decrypt_packet(cipher, again.data(), length) == payload);
    return 0;
}
