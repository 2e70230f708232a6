#pragma once
// Files that the client keeps in its working directory. The client runs as
// root in a directory that others may be able to write to: a link or a FIFO
// planted under one of its file names must never make it read, write or
// truncate anything but a file it made itself.

#include <string>

namespace tarn {

// The whole of the regular file at `path`, opened without following a final
// symbolic link and without waiting on a FIFO. False (and `content` empty)
// when there is no such regular file.
bool read_own_file(const std::string& path, std::string* content);

// Writes `content` to a new file made exclusively beside `path`, then renames
// it into place: whatever `path` named before (a link included) is replaced,
// never written through. False when that cannot be done; `path` is then
// untouched.
bool replace_own_file(const std::string& path, const std::string& content);

}  // namespace tarn
