/*
 * Loads or creates the server's RSA key pair in a directory, and unwraps session keys with the
 * private half. load_key_directory first makes sure the directory exists. When it holds neither
 * file, it generates a pair and writes both PEM files using the text from pem_text. When it holds
 * both, it reads them back with read_pem and checks that they match. The key it returns is the one
 * unwrap_session_key later uses to decrypt key datagrams.
 */
#include "server/key_directory.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdio>

#include "platform/private_file.h"

namespace tarn {

namespace {

// Writes the private or public half into a memory BIO as PEM, and returns an empty string on any
// failure, which the caller checks for. The text is copied out before BIO_free because the data
// pointer points into the BIO's own buffer.
std::string pem_text(EVP_PKEY* key, bool private_part) {
    BIO* bio = BIO_new(BIO_s_mem());
    if (bio == nullptr) {
        return {};
    }
    const int ok = private_part
                       ? PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr)
                       : PEM_write_bio_PUBKEY(bio, key);
    std::string text;
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    if (ok == 1 && n > 0) {
        text.assign(data, static_cast<std::size_t>(n));
    }
    BIO_free(bio);
    return text;
}

// Returns null when the file will not open or holds no key of the requested kind that parses; the
// file is closed either way.
EVP_PKEY* read_pem(const std::string& path, bool private_part) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        return nullptr;
    }
    EVP_PKEY* key = private_part ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr)
                                 : PEM_read_PUBKEY(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    return key;
}

}  // namespace

KeyDirectoryResult load_key_directory(const std::string& directory) {
    KeyDirectoryResult r;
    const std::string private_path = directory + "/" + kPrivateKeyFile;
    const std::string public_path = directory + "/" + kPublicKeyFile;
    if (!make_private_directory(directory, &r.error)) {
        r.error = "key directory " + r.error;
        return r;
    }
    // file_exists fills this with the private file's mode bits, which the permission warning below
    // reads.
    unsigned mode = 0;
    const bool have_private = file_exists(private_path, &mode);
    const bool have_public = file_exists(public_path);
    // Exactly one of the two files is present, and the error names the one that is missing.
    if (have_private != have_public) {
        r.error = have_private ? public_path + " is missing beside " + private_path +
                                     "; restore it or remove both to make a new pair"
                               : private_path + " is missing beside " + public_path +
                                     "; restore it or remove both to make a new pair";
        return r;
    }
    // Neither file exists, so a fresh 2048-bit pair is made; if generation or either serialisation
    // fails, a text is empty and nothing is written.
    if (!have_private) {
        EVP_PKEY* key = EVP_RSA_gen(2048);
        const std::string private_text = key != nullptr ? pem_text(key, true) : std::string();
        const std::string public_text = key != nullptr ? pem_text(key, false) : std::string();
        if (private_text.empty() || public_text.empty()) {
            EVP_PKEY_free(key);
            r.error = "cannot make an RSA key pair";
            return r;
        }
        // The public half last: a directory left with only the private key
        // after a crash here is refused, never silently half-used.
        if (!write_new_file(private_path, private_text, 0600, &r.error)) {
            EVP_PKEY_free(key);
            return r;
        }
        std::string public_error;
        if (!write_new_file(public_path, public_text, 0644, &public_error)) {
            EVP_PKEY_free(key);
            r.error = public_error;
            return r;
        }
        r.key = key;
        r.created = true;
        return r;
    }
    // Any group or other bit counts: for mode 0644, 0644 & 077 is 044, so a warning is set that
    // spells the mode digit by digit as 0644, and loading goes on.
    if ((mode & 077) != 0) {
        r.warning = private_path + " can be read by other users (mode 0" +
                    std::to_string((mode >> 6) & 7) + std::to_string((mode >> 3) & 7) +
                    std::to_string(mode & 7) + "); it should be 0600";
    }
    EVP_PKEY* key = read_pem(private_path, true);
    // A key of any other type is refused too, so the key handed on from here is always RSA.
    if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
        EVP_PKEY_free(key);
        r.error = private_path + " holds no RSA private key";
        return r;
    }
    EVP_PKEY* pub = read_pem(public_path, false);
    if (pub == nullptr) {
        EVP_PKEY_free(key);
        r.error = public_path + " holds no public key";
        return r;
    }
    // Clients would wrap their keys for a pair this server cannot open.
    const bool match = EVP_PKEY_eq(key, pub) == 1;
    EVP_PKEY_free(pub);
    if (!match) {
        EVP_PKEY_free(key);
        r.error = public_path + " does not belong to " + private_path;
        return r;
    }
    r.key = key;
    return r;
}

// Calls EVP_PKEY_decrypt twice: first with no output buffer to learn a size bound, then to get the
// plaintext and its true length, which must be exactly 32 or the result is emptied.
std::vector<std::uint8_t> unwrap_session_key(EVP_PKEY* key, const std::uint8_t* datagram,
                                             std::size_t size) {
    std::vector<std::uint8_t> out;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    std::size_t n = 0;
    if (ctx != nullptr && EVP_PKEY_decrypt_init(ctx) > 0 &&
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) > 0 &&
        EVP_PKEY_decrypt(ctx, nullptr, &n, datagram, size) > 0) {
        out.resize(n);
        if (EVP_PKEY_decrypt(ctx, out.data(), &n, datagram, size) > 0 && n == 32) {
            out.resize(n);
        } else {
            out.clear();
        }
    }
    EVP_PKEY_CTX_free(ctx);
    // Junk fails the padding check by the thousand; its reasons are of no use.
    ERR_clear_error();
    return out;
}

}  // namespace tarn
