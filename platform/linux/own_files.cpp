/*
 * Reads and replaces small files without following a symbolic link at the final name.
 * read_own_file gives a regular file's whole content or nothing. replace_own_file writes a fresh
 * temporary file beside the target and renames it over the target, so a reader sees either the old
 * content or the new, never a mix.
 */
#include "platform/own_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

namespace tarn {

bool read_own_file(const std::string& path, std::string* content) {
    content->clear();
    // O_NOFOLLOW refuses a symbolic link as the last component; O_NONBLOCK keeps open from
    // blocking on a FIFO, which the S_ISREG check then turns away.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        return false;
    }
    struct stat st {};
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    char buffer[8192];
    while (ok) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A read of 0 bytes (end of file) is success; an error leaves ok false and the content
        // cleared.
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        content->append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    if (!ok) {
        content->clear();
    }
    return ok;
}

bool replace_own_file(const std::string& path, const std::string& content) {
    const std::size_t slash = path.rfind('/');
    // For "a/b.conf", dir is "a/" and base is "b.conf", so the temporary is "a/.b.conf.XXXXXX", in
    // the same directory as the target.
    const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    // mkstemp makes the file with O_EXCL: a name taken by anything, a link
    // included, is never opened.
    std::string temp = dir + "." + base + ".XXXXXX";
    std::vector<char> name(temp.begin(), temp.end());
    name.push_back('\0');
    const int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    temp.assign(name.data());
    bool ok = fchmod(fd, 0644) == 0;
    std::size_t written = 0;
    while (ok && written < content.size()) {
        const ssize_t n = write(fd, content.data() + written, content.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        ok = n > 0;
        if (ok) {
            written += static_cast<std::size_t>(n);
        }
    }
    // close runs even after a failed write, and a failed close also fails the whole replacement.
    ok = close(fd) == 0 && ok;
    // rename replaces the directory entry itself: a link there is replaced,
    // not followed.
    if (!ok || std::rename(temp.c_str(), path.c_str()) != 0) {
        unlink(temp.c_str());
        return false;
    }
    return true;
}

}  // namespace tarn
