// Command lines through the command interpreter (cmd.exe), which runs the
// host's own netsh and route.
#include "platform/command_runner.h"

#include <cstdlib>

namespace tarn {

int run_shell_command(const std::string& line) {
    // The interpreter's exit status is the command's: no signals here.
    return std::system(line.c_str());
}

// cmd.exe has no noclobber; planting a link under the name takes a privilege
// (creating symbolic links) that ordinary users lack, so the plain run
// suffices.
int run_shell_command_writing(const std::string& line, const std::string& /*output*/) {
    return run_shell_command(line);
}

bool put_first_on_path(const std::string& directory) {
    if (directory.empty()) {
        return false;
    }
    std::string path = directory;
    const char* old = std::getenv("PATH");
    if (old != nullptr && old[0] != '\0') {
        path += ';';
        path += old;
    }
    return _putenv_s("PATH", path.c_str()) == 0;
}

// The host's own netsh and route are the ones meant: nothing of the client's
// goes in front of them.
std::string host_commands_directory() {
    return {};
}

bool put_host_commands_first_on_path() {
    return true;
}

}  // namespace tarn
