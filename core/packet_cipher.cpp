#include "core/packet_cipher.h"

#include <cstring>
#include <new>
#include <string_view>

#include "platform/aes.h"

namespace tarn {

namespace {

// A set-up step failed: whatever was made so far is released.
bool fail_open(PacketCipher& c, const char* message, const char** failure) {
    if (failure != nullptr) {
        *failure = message;
    }
    release_cipher(c);
    return false;
}

// A zero-filled buffer of `size` bytes, or false when there is no memory for
// it: a packet that cannot be held is dropped like any other failure.
bool make_buffer(std::vector<std::uint8_t>& out, std::size_t size) {
    try {
        out.assign(size, 0);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

}  // namespace

bool open_cipher(PacketCipher& c, const std::uint8_t* key, std::uint32_t key_size,
                 const char** failure) {
    if (!aes_open_algorithm_provider(&c.aes_algorithm)) {
        // Nothing was made, so there is nothing to release.
        if (failure != nullptr) {
            *failure = "Error: Failed to open AES algorithm provider.";
        }
        return false;
    }
    if (!aes_set_chaining_mode_cbc(c.aes_algorithm)) {
        return fail_open(c, "Error: Failed to set CBC chaining mode.", failure);
    }
    if (!aes_get_object_length(c.aes_algorithm, &c.aes_key_object_size)) {
        return fail_open(c, "Error: Failed to get key object size.", failure);
    }
    c.aes_key_object = aes_key_object_alloc(c.aes_key_object_size);
    if (c.aes_key_object == nullptr) {
        return fail_open(c, "Error: Memory allocation failed for key object.", failure);
    }
    if (!aes_generate_symmetric_key(c.aes_algorithm, &c.aes_key, c.aes_key_object,
                                    c.aes_key_object_size, key, key_size)) {
        return fail_open(c, "Error: Failed to generate symmetric key.", failure);
    }
    return true;
}

bool open_cipher(SessionState& s) {
    const char* failure = nullptr;
    if (!open_cipher(s.cipher, session_key.data(), static_cast<std::uint32_t>(session_key.size()),
                     &failure)) {
        set_status(s, failure);
        return false;
    }
    return true;
}

std::vector<std::uint8_t> encrypt_packet(const PacketCipher& c, const std::uint8_t* payload,
                                         std::uint32_t n) {
    const AesKey* key = c.aes_key;
    if (key == nullptr) {
        return {};
    }
    std::uint8_t iv[kIvSize];
    if (!system_random(iv, kIvSize)) {
        return {};
    }
    std::uint32_t padded = 0;
    if (!aes_encrypt(key, payload, n, iv, kIvSize, nullptr, 0, &padded)) {
        return {};
    }
    std::vector<std::uint8_t> datagram;
    if (!make_buffer(datagram, std::size_t{kIvSize} + padded)) {
        return {};
    }
    // The IV goes out as it is now: encryption rewrites the buffer.
    std::memcpy(datagram.data(), iv, kIvSize);
    std::uint32_t written = 0;
    if (!aes_encrypt(key, payload, n, iv, kIvSize, datagram.data() + kIvSize, padded, &written)) {
        return {};
    }
    return datagram;
}

std::vector<std::uint8_t> decrypt_packet(const PacketCipher& c, const std::uint8_t* datagram,
                                         std::uint32_t length) {
    const AesKey* key = c.aes_key;
    if (key == nullptr || datagram == nullptr || length < kIvSize) {
        return {};
    }
    // A copy, because decryption rewrites the IV buffer and the datagram is
    // the caller's.
    std::uint8_t iv[kIvSize];
    std::memcpy(iv, datagram, kIvSize);
    const std::uint8_t* ciphertext = datagram + kIvSize;
    const std::uint32_t ciphertext_size = length - kIvSize;
    std::uint32_t capacity = 0;
    if (!aes_decrypt(key, ciphertext, ciphertext_size, iv, kIvSize, nullptr, 0, &capacity)) {
        return {};
    }
    std::vector<std::uint8_t> payload;
    if (capacity == 0 || !make_buffer(payload, capacity)) {
        return {};
    }
    std::uint32_t written = 0;
    if (!aes_decrypt(key, ciphertext, ciphertext_size, iv, kIvSize, payload.data(), capacity,
                     &written)) {
        return {};
    }
    payload.resize(written);
    return payload;
}

void release_cipher(PacketCipher& c) {
    if (c.aes_key != nullptr) {
        aes_destroy_key(c.aes_key);
        c.aes_key = nullptr;
    }
    if (c.aes_key_object != nullptr) {
        aes_key_object_free(c.aes_key_object);
        c.aes_key_object = nullptr;
    }
    if (c.aes_algorithm != nullptr) {
        aes_close_algorithm_provider(c.aes_algorithm);
        c.aes_algorithm = nullptr;
    }
    // The size describes the block just freed; closed means all four clear.
    c.aes_key_object_size = 0;
}

}  // namespace tarn
