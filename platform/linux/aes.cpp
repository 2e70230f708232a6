#include "platform/aes.h"

#include <openssl/evp.h>
#include <pthread.h>
#include <sys/random.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>

namespace tarn {

struct AesAlgorithm {
    EVP_CIPHER* cipher = nullptr;  // AES-256-CBC, fetched once per provider
    bool cbc = false;
};

// What lives in the caller's key storage. The two keyed templates hold the
// key schedule, expanded once here; each thread copies them into contexts of
// its own. The generation tells those copies apart from the ones of a key
// that has been destroyed, even when a new key reuses the same storage.
struct AesKey {
    std::uint64_t generation = 0;
    EVP_CIPHER_CTX* encrypt_template = nullptr;
    EVP_CIPHER_CTX* decrypt_template = nullptr;
};

namespace {

constexpr std::uint32_t kAes256KeySize = 32;
// EVP counts in int; refusing anything near INT_MAX keeps every length and
// padded length representable there.
constexpr std::uint32_t kMaxInput = INT_MAX - 2 * kAesBlockSize;

std::atomic<std::uint64_t> g_next_generation{1};

constexpr std::size_t kFaultCount = static_cast<std::size_t>(AesFault::system_random) + 1;
std::array<std::atomic<bool>, kFaultCount> g_faults{};

// True (once) when a test armed a failure of `step`. The plain load keeps the
// unarmed path, taken for every packet, free of a read-modify-write.
bool fault(AesFault step) {
    std::atomic<bool>& armed = g_faults[static_cast<std::size_t>(step)];
    return armed.load(std::memory_order_relaxed) && armed.exchange(false);
}

// One context per thread and direction, keyed from a key's template the first
// time this thread uses that key; afterwards a call only sets the IV.
struct ThreadContext {
    std::uint64_t generation = 0;
    EVP_CIPHER_CTX* ctx = nullptr;
};

struct ThreadContexts {
    ThreadContext encrypt;
    ThreadContext decrypt;
    ThreadContexts() = default;
    ThreadContexts(const ThreadContexts&) = delete;
    ThreadContexts& operator=(const ThreadContexts&) = delete;
    ~ThreadContexts() {
        EVP_CIPHER_CTX_free(encrypt.ctx);
        EVP_CIPHER_CTX_free(decrypt.ctx);
    }
};

thread_local ThreadContexts t_contexts;

EVP_CIPHER_CTX* thread_context(const AesKey& key, bool encrypt) {
    ThreadContext& mine = encrypt ? t_contexts.encrypt : t_contexts.decrypt;
    if (mine.generation == key.generation) {
        return mine.ctx;
    }
    mine.generation = 0;
    if (mine.ctx == nullptr) {
        mine.ctx = EVP_CIPHER_CTX_new();
        if (mine.ctx == nullptr) {
            return nullptr;
        }
    }
    // Copying the template carries the expanded key over; nothing else
    // touches the template after the key is made, so many threads may copy
    // it at once.
    if (EVP_CIPHER_CTX_copy(mine.ctx, encrypt ? key.encrypt_template : key.decrypt_template) != 1) {
        return nullptr;
    }
    mine.generation = key.generation;
    return mine.ctx;
}

EVP_CIPHER_CTX* make_template(EVP_CIPHER* cipher, const std::uint8_t* secret, bool encrypt) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) {
        return nullptr;
    }
    if (EVP_CipherInit_ex2(ctx, cipher, secret, nullptr, encrypt ? 1 : 0, nullptr) != 1) {
        EVP_CIPHER_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

bool valid_call(const AesKey* key, const std::uint8_t* input, std::uint32_t input_size,
                const std::uint8_t* iv, std::uint32_t iv_size, std::uint32_t* result_size) {
    return key != nullptr && key->generation != 0 && (input != nullptr || input_size == 0) &&
           iv != nullptr && iv_size == kAesBlockSize && result_size != nullptr &&
           input_size <= kMaxInput;
}

// Random bytes for IVs come from a small per-thread pool, refilled from the
// host's generator. One getrandom call costs about 240 ns here, a fifth of
// the AES-256-CBC encryption of a 1400-byte packet; beyond that the kernel
// spends about 2 ns a byte, so 512 bytes a refill bring an IV to about 40 ns
// and a larger pool would save little more. The pool is per thread, so no
// lock; a forked child starts with an empty one so that parent and child
// never send the same IVs.
constexpr std::uint32_t kRandomPoolSize = 512;
constexpr std::uint32_t kPooledRequestMax = 64;

struct RandomPool {
    std::uint8_t bytes[kRandomPoolSize] = {};
    std::uint32_t available = 0;
};

constinit thread_local RandomPool t_random_pool;

bool fill_from_host(std::uint8_t* buffer, std::uint32_t size) {
    std::uint32_t filled = 0;
    while (filled < size) {
        const ssize_t n = getrandom(buffer + filled, size - filled, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        filled += static_cast<std::uint32_t>(n);
    }
    return true;
}

// Only the forking thread lives on in the child, and the handler runs on it.
void forget_pool_in_child() {
    std::memset(t_random_pool.bytes, 0, kRandomPoolSize);
    t_random_pool.available = 0;
}

bool fork_handler_registered() {
    static const bool registered = pthread_atfork(nullptr, nullptr, forget_pool_in_child) == 0;
    return registered;
}

}  // namespace

bool aes_open_algorithm_provider(AesAlgorithm** algorithm) {
    if (algorithm == nullptr) {
        return false;
    }
    *algorithm = nullptr;
    if (fault(AesFault::open_algorithm_provider)) {
        return false;
    }
    auto* a = new (std::nothrow) AesAlgorithm;
    if (a == nullptr) {
        return false;
    }
    a->cipher = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
    if (a->cipher == nullptr) {
        delete a;
        return false;
    }
    *algorithm = a;
    return true;
}

bool aes_set_chaining_mode_cbc(AesAlgorithm* algorithm) {
    if (algorithm == nullptr || fault(AesFault::set_chaining_mode)) {
        return false;
    }
    algorithm->cbc = true;
    return true;
}

bool aes_get_object_length(const AesAlgorithm* algorithm, std::uint32_t* size) {
    if (algorithm == nullptr || size == nullptr || fault(AesFault::get_object_length)) {
        return false;
    }
    *size = sizeof(AesKey);
    return true;
}

std::uint8_t* aes_key_object_alloc(std::uint32_t size) {
    if (size == 0 || fault(AesFault::key_object_alloc)) {
        return nullptr;
    }
    // Plain operator new storage is aligned for any fundamental type, which
    // AesKey needs when it is built inside the block.
    return static_cast<std::uint8_t*>(::operator new(size, std::nothrow));
}

void aes_key_object_free(std::uint8_t* block) {
    ::operator delete(block);
}

bool aes_generate_symmetric_key(AesAlgorithm* algorithm, AesKey** key, std::uint8_t* key_object,
                                std::uint32_t key_object_size, const std::uint8_t* secret,
                                std::uint32_t secret_size) {
    if (key == nullptr) {
        return false;
    }
    *key = nullptr;
    if (fault(AesFault::generate_symmetric_key)) {
        return false;
    }
    if (algorithm == nullptr || !algorithm->cbc || key_object == nullptr ||
        key_object_size < sizeof(AesKey) ||
        reinterpret_cast<std::uintptr_t>(key_object) % alignof(AesKey) != 0 || secret == nullptr ||
        secret_size != kAes256KeySize) {
        return false;
    }
    EVP_CIPHER_CTX* encrypt_template = make_template(algorithm->cipher, secret, true);
    EVP_CIPHER_CTX* decrypt_template = make_template(algorithm->cipher, secret, false);
    if (encrypt_template == nullptr || decrypt_template == nullptr) {
        EVP_CIPHER_CTX_free(encrypt_template);
        EVP_CIPHER_CTX_free(decrypt_template);
        return false;
    }
    auto* k = new (key_object) AesKey;
    k->generation = g_next_generation.fetch_add(1);
    k->encrypt_template = encrypt_template;
    k->decrypt_template = decrypt_template;
    *key = k;
    return true;
}

bool aes_encrypt(const AesKey* key, const std::uint8_t* input, std::uint32_t input_size,
                 std::uint8_t* iv, std::uint32_t iv_size, std::uint8_t* output,
                 std::uint32_t output_size, std::uint32_t* result_size) {
    if (!valid_call(key, input, input_size, iv, iv_size, result_size)) {
        return false;
    }
    const std::uint32_t padded = (input_size / kAesBlockSize + 1) * kAesBlockSize;
    if (output == nullptr) {
        *result_size = padded;
        return true;
    }
    if (output_size < padded) {
        return false;
    }
    EVP_CIPHER_CTX* ctx = thread_context(*key, true);
    int head = 0;
    int tail = 0;
    if (ctx == nullptr || EVP_EncryptInit_ex2(ctx, nullptr, nullptr, iv, nullptr) != 1 ||
        EVP_EncryptUpdate(ctx, output, &head, input, static_cast<int>(input_size)) != 1 ||
        EVP_EncryptFinal_ex(ctx, output + head, &tail) != 1) {
        return false;
    }
    const auto written = static_cast<std::uint32_t>(head + tail);
    std::memcpy(iv, output + written - kAesBlockSize, kAesBlockSize);
    *result_size = written;
    return true;
}

bool aes_decrypt(const AesKey* key, const std::uint8_t* input, std::uint32_t input_size,
                 std::uint8_t* iv, std::uint32_t iv_size, std::uint8_t* output,
                 std::uint32_t output_size, std::uint32_t* result_size) {
    if (!valid_call(key, input, input_size, iv, iv_size, result_size) || input_size == 0 ||
        input_size % kAesBlockSize != 0) {
        return false;
    }
    if (output == nullptr) {
        *result_size = input_size;
        return true;
    }
    if (output_size < input_size) {
        return false;
    }
    // Taken first: the output may be the input itself.
    std::uint8_t last_block[kAesBlockSize];
    std::memcpy(last_block, input + input_size - kAesBlockSize, kAesBlockSize);
    EVP_CIPHER_CTX* ctx = thread_context(*key, false);
    int head = 0;
    int tail = 0;
    if (ctx == nullptr || EVP_DecryptInit_ex2(ctx, nullptr, nullptr, iv, nullptr) != 1 ||
        EVP_DecryptUpdate(ctx, output, &head, input, static_cast<int>(input_size)) != 1 ||
        EVP_DecryptFinal_ex(ctx, output + head, &tail) != 1) {
        return false;
    }
    std::memcpy(iv, last_block, kAesBlockSize);
    *result_size = static_cast<std::uint32_t>(head + tail);
    return true;
}

void aes_destroy_key(AesKey* key) {
    if (key == nullptr) {
        return;
    }
    EVP_CIPHER_CTX_free(key->encrypt_template);
    EVP_CIPHER_CTX_free(key->decrypt_template);
    // Leaves the storage unlike any live key, so a late call on it fails
    // instead of using freed templates.
    *key = AesKey{};
}

void aes_close_algorithm_provider(AesAlgorithm* algorithm) {
    if (algorithm == nullptr) {
        return;
    }
    EVP_CIPHER_free(algorithm->cipher);
    delete algorithm;
}

bool system_random(std::uint8_t* buffer, std::uint32_t size) {
    if (buffer == nullptr || fault(AesFault::system_random)) {
        return false;
    }
    if (size > kPooledRequestMax || !fork_handler_registered()) {
        return fill_from_host(buffer, size);
    }
    RandomPool& pool = t_random_pool;
    if (pool.available < size) {
        if (!fill_from_host(pool.bytes, kRandomPoolSize)) {
            pool.available = 0;
            return false;
        }
        pool.available = kRandomPoolSize;
    }
    std::uint8_t* const taken = pool.bytes + (kRandomPoolSize - pool.available);
    std::memcpy(buffer, taken, size);
    // Bytes handed out are not kept.
    std::memset(taken, 0, size);
    pool.available -= size;
    return true;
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
