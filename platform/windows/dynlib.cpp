// Libraries loaded at run time through the Windows loader.
#include "platform/dynlib.h"

#include <windows.h>

namespace tarn {

SharedLibrary* load_shared_library(const std::string& path) {
    // An empty name is no library.
    if (path.empty()) {
        return nullptr;
    }
    // The module handle is the library as far as the caller is concerned. It
    // is never freed, so whatever was taken from it stays callable.
    return reinterpret_cast<SharedLibrary*>(LoadLibraryA(path.c_str()));
}

void* shared_library_symbol(SharedLibrary* library, const char* name) {
    if (library == nullptr || name == nullptr) {
        return nullptr;
    }
    return reinterpret_cast<void*>(GetProcAddress(reinterpret_cast<HMODULE>(library), name));
}

std::string shared_library_file_name(std::string_view base) {
    return std::string(base) + ".dll";
}

}  // namespace tarn
