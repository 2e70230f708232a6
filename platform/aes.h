#pragma once
// AES-256-CBC and the system's random source, offered the way the packet
// cipher expects of the host's cryptographic provider: a provider handle, a
// key made inside storage that the caller allocates with the size the
// provider reports, PKCS #7 block padding, size queries by a null output, and
// an IV buffer that each call rewrites (with the last ciphertext block, as the
// Windows provider does), so a caller must copy the IV before it encrypts.
//
// Every call on one key may run on several threads at once without a lock;
// the key schedule is made once, when the key is made.

#include <cstdint>

namespace tarn {

// Opaque provider and key objects; the key lives in storage that the caller
// allocates with the size the provider reports.
struct AesAlgorithm;
struct AesKey;

inline constexpr std::uint32_t kAesBlockSize = 16;

// Opens the AES provider. On failure `*algorithm` is null.
bool aes_open_algorithm_provider(AesAlgorithm** algorithm);
// Selects CBC chaining for every key made from `algorithm` afterwards. Keys
// can only be made once it is selected: the layer has no other mode.
bool aes_set_chaining_mode_cbc(AesAlgorithm* algorithm);
// The byte size of the storage a key needs.
bool aes_get_object_length(const AesAlgorithm* algorithm, std::uint32_t* size);
// Storage for a key, from the process heap, aligned for any object; null on
// failure. Freed with aes_key_object_free (null is allowed).
std::uint8_t* aes_key_object_alloc(std::uint32_t size);
void aes_key_object_free(std::uint8_t* block);
// Makes an AES-256 key from the 32 bytes of `secret` inside `key_object`
// (at least the object length, from aes_key_object_alloc). On failure `*key`
// is null. The key must be destroyed before its storage is freed.
bool aes_generate_symmetric_key(AesAlgorithm* algorithm, AesKey** key, std::uint8_t* key_object,
                                std::uint32_t key_object_size, const std::uint8_t* secret,
                                std::uint32_t secret_size);

// CBC encryption of `input` with PKCS #7 padding under the 16-byte `iv`.
// With a null `output` only `*result_size` is set, to the padded length;
// otherwise `output_size` must hold it, `*result_size` gets the bytes written
// and `iv` is rewritten.
bool aes_encrypt(const AesKey* key, const std::uint8_t* input, std::uint32_t input_size,
                 std::uint8_t* iv, std::uint32_t iv_size, std::uint8_t* output,
                 std::uint32_t output_size, std::uint32_t* result_size);
// CBC decryption of whole blocks, checking and removing the PKCS #7 padding.
// Refuses an input that is empty or not whole blocks, and bad padding. With a
// null `output` only `*result_size` is set, to the input length; otherwise
// `output_size` must hold the input length, `*result_size` gets the payload
// length and `iv` is rewritten.
bool aes_decrypt(const AesKey* key, const std::uint8_t* input, std::uint32_t input_size,
                 std::uint8_t* iv, std::uint32_t iv_size, std::uint8_t* output,
                 std::uint32_t output_size, std::uint32_t* result_size);

// Destroys a key; its storage stays the caller's. Null is allowed.
void aes_destroy_key(AesKey* key);
// Closes the provider. Keys made from it must be destroyed first. Null is
// allowed.
void aes_close_algorithm_provider(AesAlgorithm* algorithm);

// Fills `buffer` from the system's preferred random generator.
bool system_random(std::uint8_t* buffer, std::uint32_t size);

// Test seam: the steps that can be made to fail as the host's call would.
enum class AesFault : std::uint8_t {
    open_algorithm_provider,
    set_chaining_mode,
    get_object_length,
    key_object_alloc,
    generate_symmetric_key,
    system_random,
};
// The next call of `step` (on any thread) fails; one failure per arming.
void aes_arm_fault(AesFault step);
// Disarms every step.
void aes_clear_faults();

}  // namespace tarn
