#pragma once
// The packet cipher: every tunnelled packet and every encrypted control body
// travels as a 16-byte random IV followed by the AES-256-CBC ciphertext of the
// payload with PKCS #7 padding; nothing else.

#include <array>
#include <cstdint>
#include <vector>

#include "core/session_state.h"

namespace tarn {

// The fixed AES-256 key built into the client: the 32 ASCII bytes of
// "kp_atojtbr_vpkov_uja_kbv_jybdug!", no terminator. Also what the key
// exchange wraps for the server.
inline constexpr std::array<std::uint8_t, 32> session_key = {
    'k', 'p', '_', 'a', 't', 'o', 'j', 't', 'b', 'r', '_', 'v', 'p', 'k', 'o', 'v',
    '_', 'u', 'j', 'a', '_', 'k', 'b', 'v', '_', 'j', 'y', 'b', 'd', 'u', 'g', '!'};

inline constexpr std::uint32_t kIvSize = 16;

// Sets up the provider and the key; on failure sets the status to the failing
// step's message, releases what it made (all handles null) and returns false.
bool open_cipher(SessionState& s);
// The encrypted datagram of `n` payload bytes; empty on failure (no key, no
// randomness, cipher error). Safe from several threads at once.
std::vector<std::uint8_t> encrypt_packet(const SessionState& s, const std::uint8_t* payload,
                                         std::uint32_t n);
// The payload of an encrypted datagram; empty on failure (no key, too short,
// not whole blocks, bad padding) and for an empty payload alike.
std::vector<std::uint8_t> decrypt_packet(const SessionState& s, const std::uint8_t* datagram,
                                         std::uint32_t length);
// Destroys the key, frees the key object, closes the provider, each only when
// present and each set to null, so a second release does nothing.
void release_cipher(SessionState& s);

}  // namespace tarn
