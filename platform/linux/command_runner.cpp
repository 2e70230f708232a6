#include "platform/command_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/process.h"

namespace tarn {

namespace {

int exit_status(int status) {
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

extern "C" char** environ;

// The interpreter on `line`, started in the directory `directory_fd` (or the
// working directory when it is -1), its signal mask and dispositions those
// of a fresh process: the client blocks its close signals in every thread,
// and a command must not inherit that.
int run_interpreter(const std::vector<const char*>& argv, int directory_fd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (directory_fd >= 0) {
        posix_spawn_file_actions_addfchdir_np(&actions, directory_fd);
    }
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) {
        sigaddset(&defaults, sig);
    }
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, "/bin/sh", &actions, &attributes,
                                    const_cast<char* const*>(argv.data()), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        return -1;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return exit_status(status);
}

}  // namespace

int run_shell_command(const std::string& line) {
    return run_interpreter({"sh", "-c", line.c_str(), nullptr}, -1);
}

int run_shell_command_writing(const std::string& line, const std::string& output) {
    if (output.empty() || output.find('/') != std::string::npos) {
        return -1;
    }
    // mkdtemp makes the directory with mode 0700 under a fresh name.
    char name[] = ".tarn-command-XXXXXX";
    if (mkdtemp(name) == nullptr) {
        return -1;
    }
    const int dir = open(name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) {
        rmdir(name);
        return -1;
    }
    const int status = run_interpreter({"sh", "-C", "-c", line.c_str(), nullptr}, dir);
    // Through the descriptor, so a rename of the directory in the meantime
    // changes nothing; a failed move leaves no file of ours behind.
    if (renameat(dir, output.c_str(), AT_FDCWD, output.c_str()) != 0) {
        unlinkat(dir, output.c_str(), 0);
    }
    close(dir);
    rmdir(name);
    return status;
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
