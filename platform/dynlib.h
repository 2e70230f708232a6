#pragma once
// Shared libraries loaded at run time, by path. A library once loaded is
// never unloaded: the functions taken from it stay callable for the life of
// the process, whatever thread still holds one.

#include <string>
#include <string_view>

namespace tarn {

// A loaded library, as the host identifies it.
struct SharedLibrary;

// Loads the library at `path`, binding all its references at once; null when
// it cannot be loaded (missing, unreadable, or its own dependencies missing).
// Asking again for a library already loaded gives the same library.
SharedLibrary* load_shared_library(const std::string& path);

// The address of the function `name` that `library` exports; null when it
// exports none of that name.
void* shared_library_symbol(SharedLibrary* library, const char* name);

// The file name the host gives the shared library called `base`:
// "lib<base>.so" here, "<base>.dll" on Windows.
std::string shared_library_file_name(std::string_view base);

}  // namespace tarn
