#pragma once
// The packet cipher: every tunnelled packet and every encrypted control body
// travels as a 16-byte random IV followed by the AES-256-CBC ciphertext of the
// payload with PKCS #7 padding; nothing else.

#include <array>
#include <cstdint>
#include <vector>

#include "core/cipher_handles.h"
#include "core/session_state.h"

namespace tarn {

// The fixed AES-256 key built into the client: the 32 ASCII bytes of
// "kp_atojtbr_vpkov_uja_kbv_jybdug!", no terminator. Also what the key
// exchange wraps for the server.
inline constexpr std::array<std::uint8_t, 32> session_key = {
    'k', 'p', '_', 'a', 't', 'o', 'j', 't', 'b', 'r', '_', 'v', 'p', 'k', 'o', 'v',
    '_', 'u', 'j', 'a', '_', 'k', 'b', 'v', '_', 'j', 'y', 'b', 'd', 'u', 'g', '!'};

inline constexpr std::uint32_t kIvSize = 16;

// Sets up the provider and an AES-256 key from the 32 bytes of `key` in
// `c`, which must be closed. On failure `*failure` (when given) names the
// failing step, whatever was made is released (all handles null) and the
// result is false.
bool open_cipher(PacketCipher& c, const std::uint8_t* key, std::uint32_t key_size,
                 const char** failure);
// The encrypted datagram of `n` payload bytes; empty on failure (no key, no
// randomness, cipher error). Safe from several threads at once.
std::vector<std::uint8_t> encrypt_packet(const PacketCipher& c, const std::uint8_t* payload,
                                         std::uint32_t n);
// The payload of an encrypted datagram; empty on failure (no key, too short,
// not whole blocks, bad padding) and for an empty payload alike.
std::vector<std::uint8_t> decrypt_packet(const PacketCipher& c, const std::uint8_t* datagram,
                                         std::uint32_t length);
// Destroys the key, frees the key object, closes the provider, each only when
// present and each set to null, so a second release does nothing.
void release_cipher(PacketCipher& c);

// The session's cipher, keyed with `session_key`. On failure the status holds
// the failing step's message and every handle is null.
bool open_cipher(SessionState& s);
inline std::vector<std::uint8_t> encrypt_packet(const SessionState& s, const std::uint8_t* payload,
                                                std::uint32_t n) {
    return encrypt_packet(s.cipher, payload, n);
}
inline std::vector<std::uint8_t> decrypt_packet(const SessionState& s, const std::uint8_t* datagram,
                                                std::uint32_t length) {
    return decrypt_packet(s.cipher, datagram, length);
}
inline void release_cipher(SessionState& s) {
    release_cipher(s.cipher);
}

}  // namespace tarn
