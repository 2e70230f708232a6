/*
 * Keeps one open cipher per distinct 32-byte key with a user count: acquire finds an equal key by
 * linear search or opens a new entry, release closes an entry when its count reaches zero, and
 * clear closes them all regardless.
 */
#include "server/cipher_cache.h"

#include <algorithm>
#include <cstring>

namespace tarn {

SharedCipher* cipher_acquire(CipherCache& cache, const std::uint8_t* key, const char** failure) {
    for (const auto& entry : cache.entries) {
        if (std::memcmp(entry->key.data(), key, entry->key.size()) == 0) {
            ++entry->users;
            return entry.get();
        }
    }
    auto entry = std::make_unique<SharedCipher>();
    std::memcpy(entry->key.data(), key, entry->key.size());
    // On failure the unique_ptr frees the entry, so nothing unopened joins the cache.
    if (!open_cipher(entry->cipher, key, static_cast<std::uint32_t>(entry->key.size()), failure)) {
        return nullptr;
    }
    entry->users = 1;
    cache.entries.push_back(std::move(entry));
    return cache.entries.back().get();
}

void cipher_release(CipherCache& cache, SharedCipher* cipher) {
    if (cipher == nullptr || --cipher->users > 0) {
        return;
    }
    const auto it = std::find_if(cache.entries.begin(), cache.entries.end(),
                                 [&](const auto& e) { return e.get() == cipher; });
    if (it != cache.entries.end()) {
        release_cipher((*it)->cipher);
        // Erasing destroys the entry, so the pointer the caller held is no longer valid.
        cache.entries.erase(it);
    }
}

void cipher_cache_clear(CipherCache& cache) {
    for (auto& entry : cache.entries) {
        release_cipher(entry->cipher);
    }
    cache.entries.clear();
}

}  // namespace tarn
