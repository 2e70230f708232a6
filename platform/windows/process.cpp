/*
 * Gives the running executable's directory by asking for its own module's file name and cutting it
 * at the last separator.
 */
#include "platform/process.h"

#include <windows.h>

#include <vector>

namespace tarn {

std::string executable_directory() {
    // The path can exceed MAX_PATH; grow until it fits.
    std::vector<char> path(MAX_PATH);
    for (;;) {
        const DWORD n = GetModuleFileNameA(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) {
            return {};
        }
        // GetModuleFileNameA returns the full buffer size when it truncates, so a smaller count
        // means the whole name fit.
        if (n < path.size()) {
            std::string p(path.data(), n);
            const auto slash = p.find_last_of("\\/");
            return slash == std::string::npos ? std::string() : p.substr(0, slash);
        }
        // Doubling from MAX_PATH stops at 32768 characters; a longer name leaves the directory
        // unknown.
        if (path.size() >= 32768) {
            return {};
        }
        path.resize(path.size() * 2);
    }
}

}  // namespace tarn
