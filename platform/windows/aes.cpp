// AES-256-CBC and randomness through the system's CNG provider (bcrypt).
// The handles are CNG's own, passed through as the layer's opaque types.
#include "platform/aes.h"

// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on

#include <array>
#include <atomic>

namespace tarn {

namespace {

constexpr std::size_t kFaultCount = static_cast<std::size_t>(AesFault::system_random) + 1;
std::array<std::atomic<bool>, kFaultCount> g_faults{};

// True (once) when a test armed a failure of `step`; a plain load first keeps
// the path that every packet takes free of a read-modify-write.
bool fault(AesFault step) {
    std::atomic<bool>& armed = g_faults[static_cast<std::size_t>(step)];
    return armed.load(std::memory_order_relaxed) && armed.exchange(false);
}

BCRYPT_ALG_HANDLE alg(const AesAlgorithm* a) {
    return const_cast<AesAlgorithm*>(a);
}
BCRYPT_KEY_HANDLE key_handle(const AesKey* k) {
    return const_cast<AesKey*>(k);
}

bool ok(NTSTATUS status) {
    return status >= 0;
}

// What CNG would take on trust and read or write out of bounds.
bool sane(const std::uint8_t* input, std::uint32_t input_size, const std::uint8_t* iv,
          std::uint32_t iv_size) {
    return (input != nullptr || input_size == 0) && iv != nullptr && iv_size == kAesBlockSize;
}

}  // namespace

bool aes_open_algorithm_provider(AesAlgorithm** algorithm) {
    *algorithm = nullptr;
    if (fault(AesFault::open_algorithm_provider)) {
        return false;
    }
    BCRYPT_ALG_HANDLE handle = nullptr;
    if (!ok(BCryptOpenAlgorithmProvider(&handle, BCRYPT_AES_ALGORITHM, nullptr, 0))) {
        return false;
    }
    *algorithm = static_cast<AesAlgorithm*>(handle);
    return true;
}

bool aes_set_chaining_mode_cbc(AesAlgorithm* algorithm) {
    if (algorithm == nullptr || fault(AesFault::set_chaining_mode)) {
        return false;
    }
    // The wide text with its terminator: 16 wide characters, 32 bytes.
    static const wchar_t mode[] = BCRYPT_CHAIN_MODE_CBC;
    return ok(BCryptSetProperty(alg(algorithm), BCRYPT_CHAINING_MODE,
                                reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(mode)), sizeof mode,
                                0));
}

bool aes_get_object_length(const AesAlgorithm* algorithm, std::uint32_t* size) {
    if (algorithm == nullptr || size == nullptr || fault(AesFault::get_object_length)) {
        return false;
    }
    DWORD length = 0;
    ULONG written = 0;
    if (!ok(BCryptGetProperty(alg(algorithm), BCRYPT_OBJECT_LENGTH,
                              reinterpret_cast<PUCHAR>(&length), sizeof length, &written, 0))) {
        return false;
    }
    *size = length;
    return true;
}

std::uint8_t* aes_key_object_alloc(std::uint32_t size) {
    if (size == 0 || fault(AesFault::key_object_alloc)) {
        return nullptr;
    }
    return static_cast<std::uint8_t*>(HeapAlloc(GetProcessHeap(), 0, size));
}

void aes_key_object_free(std::uint8_t* block) {
    if (block != nullptr) {
        HeapFree(GetProcessHeap(), 0, block);
    }
}

bool aes_generate_symmetric_key(AesAlgorithm* algorithm, AesKey** key, std::uint8_t* key_object,
                                std::uint32_t key_object_size, const std::uint8_t* secret,
                                std::uint32_t secret_size) {
    *key = nullptr;
    if (algorithm == nullptr || key_object == nullptr || secret == nullptr ||
        fault(AesFault::generate_symmetric_key)) {
        return false;
    }
    // The layer makes AES-256 keys only, as on every other host.
    if (secret_size != 32) {
        return false;
    }
    BCRYPT_KEY_HANDLE handle = nullptr;
    if (!ok(BCryptGenerateSymmetricKey(alg(algorithm), &handle, key_object, key_object_size,
                                       const_cast<PUCHAR>(secret), secret_size, 0))) {
        return false;
    }
    *key = static_cast<AesKey*>(handle);
    return true;
}

bool aes_encrypt(const AesKey* key, const std::uint8_t* input, std::uint32_t input_size,
                 std::uint8_t* iv, std::uint32_t iv_size, std::uint8_t* output,
                 std::uint32_t output_size, std::uint32_t* result_size) {
    if (key == nullptr || result_size == nullptr || !sane(input, input_size, iv, iv_size)) {
        return false;
    }
    ULONG result = 0;
    const NTSTATUS status =
        BCryptEncrypt(key_handle(key), const_cast<PUCHAR>(input), input_size, nullptr, iv, iv_size,
                      output, output == nullptr ? 0 : output_size, &result, BCRYPT_BLOCK_PADDING);
    *result_size = result;
    return ok(status);
}

bool aes_decrypt(const AesKey* key, const std::uint8_t* input, std::uint32_t input_size,
                 std::uint8_t* iv, std::uint32_t iv_size, std::uint8_t* output,
                 std::uint32_t output_size, std::uint32_t* result_size) {
    if (key == nullptr || result_size == nullptr || !sane(input, input_size, iv, iv_size)) {
        return false;
    }
    // CNG would answer a size query for an empty or ragged input; the layer
    // refuses it up front, as the other hosts' layer does. The output must
    // hold the whole input, padding included, before the padding is known.
    if (input_size == 0 || input_size % kAesBlockSize != 0 ||
        (output != nullptr && output_size < input_size)) {
        return false;
    }
    ULONG result = 0;
    const NTSTATUS status =
        BCryptDecrypt(key_handle(key), const_cast<PUCHAR>(input), input_size, nullptr, iv, iv_size,
                      output, output == nullptr ? 0 : output_size, &result, BCRYPT_BLOCK_PADDING);
    *result_size = result;
    return ok(status);
}

void aes_destroy_key(AesKey* key) {
    if (key != nullptr) {
        BCryptDestroyKey(key_handle(key));
    }
}

void aes_close_algorithm_provider(AesAlgorithm* algorithm) {
    if (algorithm != nullptr) {
        BCryptCloseAlgorithmProvider(alg(algorithm), 0);
    }
}

bool system_random(std::uint8_t* buffer, std::uint32_t size) {
    if (buffer == nullptr || fault(AesFault::system_random)) {
        return false;
    }
    return ok(BCryptGenRandom(nullptr, buffer, size, BCRYPT_USE_SYSTEM_PREFERRED_RNG));
}

void aes_arm_fault(AesFault step) {
    g_faults[static_cast<std::size_t>(step)] = true;
}

void aes_clear_faults() {
    for (auto& armed : g_faults) {
        armed = false;
    }
}

}  // namespace tarn
