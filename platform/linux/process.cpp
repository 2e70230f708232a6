/*
 * Gives the directory of the running program, read from the /proc/self/exe link; empty when that
 * link cannot be read.
 */
#include "platform/process.h"

#include <unistd.h>

#include <climits>

namespace tarn {

std::string executable_directory() {
    char path[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) {
        return {};
    }
    std::string p(path, static_cast<std::size_t>(n));
    const auto slash = p.rfind('/');
    return slash == std::string::npos ? std::string() : p.substr(0, slash);
}

}  // namespace tarn
