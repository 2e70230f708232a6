// The client's own files through Win32: a new file made with CREATE_NEW and
// moved into place, so that an entry planted under the name is replaced and
// never written through.
#include "platform/own_files.h"

#include <windows.h>

namespace tarn {

bool read_own_file(const std::string& path, std::string* content) {
    content->clear();
    const HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    bool ok = GetFileType(file) == FILE_TYPE_DISK;
    char buffer[8192];
    while (ok) {
        DWORD n = 0;
        ok = ReadFile(file, buffer, sizeof buffer, &n, nullptr) != FALSE;
        if (!ok || n == 0) {
            break;
        }
        content->append(buffer, n);
    }
    CloseHandle(file);
    if (!ok) {
        content->clear();
    }
    return ok;
}

bool replace_own_file(const std::string& path, const std::string& content) {
    // The process id keeps two clients in one directory from sharing a name;
    // CREATE_NEW fails on any name already taken.
    const std::string temp = path + "." + std::to_string(GetCurrentProcessId()) + ".tmp";
    const HANDLE file = CreateFileA(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    bool ok = true;
    std::size_t written = 0;
    while (ok && written < content.size()) {
        const std::size_t left = content.size() - written;
        const DWORD chunk = left > 0x40000000U ? 0x40000000U : static_cast<DWORD>(left);
        DWORD n = 0;
        ok = WriteFile(file, content.data() + written, chunk, &n, nullptr) != FALSE && n > 0;
        written += n;
    }
    ok = CloseHandle(file) != FALSE && ok;
    if (!ok || MoveFileExA(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING) == FALSE) {
        DeleteFileA(temp.c_str());
        return false;
    }
    return true;
}

}  // namespace tarn
