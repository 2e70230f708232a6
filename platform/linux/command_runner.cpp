#include "platform/command_runner.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/process.h"

namespace tarn {

int run_shell_command(const std::string& line) {
    const int status = std::system(line.c_str());
    if (status == -1) {
        return -1;
    }
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);
    }
    return -1;
}

bool put_first_on_path(const std::string& directory) {
    if (directory.empty()) {
        return false;
    }
    std::string path = directory;
    const char* old = std::getenv("PATH");
    if (old != nullptr && old[0] != '\0') {
        path += ':';
        path += old;
    } else {
        // Without a PATH the interpreter would search only its built-in
        // default; keep that default behind the new directory.
        const std::size_t n = confstr(_CS_PATH, nullptr, 0);
        if (n > 1) {
            std::string fallback(n, '\0');
            confstr(_CS_PATH, fallback.data(), n);
            fallback.resize(n - 1);
            path += ':';
            path += fallback;
        }
    }
    return setenv("PATH", path.c_str(), 1) == 0;
}

std::string host_commands_directory() {
    const std::string dir = executable_directory();
    return dir.empty() ? std::string() : dir + "/libexec";
}

bool put_host_commands_first_on_path() {
    return put_first_on_path(host_commands_directory());
}

}  // namespace tarn
