#pragma once
// Facts about this process that the client needs from the host.

#include <string>

namespace tarn {

// What joins a directory and a file name in the host's paths.
#ifdef _WIN32
inline constexpr char kPathSeparator = '\\';
#else
inline constexpr char kPathSeparator = '/';
#endif

// The directory that holds the running executable, without a trailing
// separator; empty when the host cannot tell. The adapter library and the
// host-command translators are installed relative to it.
std::string executable_directory();

}  // namespace tarn
