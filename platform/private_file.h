#pragma once
// Files only their owner may read: a server's private key and its folder.

#include <string>

namespace tarn {

// Creates `path` with `mode` (0600 for a secret) and writes `content` to it;
// fails when the file already exists, so nothing is ever written over.
bool write_new_file(const std::string& path, const std::string& content, unsigned mode,
                    std::string* error);
// Creates the directory with mode 0700 unless it exists; false when neither.
bool make_private_directory(const std::string& path, std::string* error);
// True when the file exists (whatever it is); `*mode` gets its permission bits.
bool file_exists(const std::string& path, unsigned* mode = nullptr);

}  // namespace tarn
