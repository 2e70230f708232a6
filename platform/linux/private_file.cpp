/*
 * Creates files and directories meant for one owner, and checks whether a path exists.
 * write_new_file refuses a name that already exists, writes and syncs all of the content, and
 * removes the file on any failure, so no partial file is left behind. make_private_directory
 * accepts a directory that already exists but not any other kind of file.
 */
#include "platform/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tarn {

bool write_new_file(const std::string& path, const std::string& content, unsigned mode,
                    std::string* error) {
    // The mode is set as the file comes into being: no moment where another
    // user could open it.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
        *error = path + ": " + std::strerror(errno);
        return false;
    }
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            *error = path + ": " + std::strerror(errno);
            close(fd);
            // Removing the file on failure frees the name, so a later call with O_EXCL can create
            // it again.
            unlink(path.c_str());
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    if (fsync(fd) != 0 || close(fd) != 0) {
        *error = path + ": " + std::strerror(errno);
        unlink(path.c_str());
        return false;
    }
    return true;
}

bool make_private_directory(const std::string& path, std::string* error) {
    if (mkdir(path.c_str(), 0700) == 0) {
        return true;
    }
    struct stat st {};
    if (errno == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        return true;
    }
    *error = path + ": " + std::strerror(errno == EEXIST ? ENOTDIR : errno);
    return false;
}

bool file_exists(const std::string& path, unsigned* mode) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        return false;
    }
    if (mode != nullptr) {
        *mode = st.st_mode & 07777;
    }
    return true;
}

}  // namespace tarn
