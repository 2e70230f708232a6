#include "platform/dynlib.h"

#include <dlfcn.h>

namespace tarn {

SharedLibrary* load_shared_library(const std::string& path) {
    // An empty name would give the executable itself.
    if (path.empty()) {
        return nullptr;
    }
    // RTLD_LOCAL keeps the library's names out of the process's global scope,
    // so its entry points are reached only through the addresses taken here.
    return static_cast<SharedLibrary*>(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL));
}

void* shared_library_symbol(SharedLibrary* library, const char* name) {
    if (library == nullptr || name == nullptr) {
        return nullptr;
    }
    return dlsym(library, name);
}

std::string shared_library_file_name(std::string_view base) {
    return "lib" + std::string(base) + ".so";
}

}  // namespace tarn
