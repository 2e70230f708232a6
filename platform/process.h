#pragma once
// Facts about this process that the client needs from the host.

#include <string>

namespace tarn {

// The directory that holds the running executable, without a trailing
// separator; empty when the host cannot tell. The adapter library and the
// host-command translators are installed relative to it.
std::string executable_directory();

}  // namespace tarn
