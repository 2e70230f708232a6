/*
 * Helpers shared by the tests: checks for root and for a CI run, a temporary directory removed on
 * destruction, whole-file reads and writes, running shell commands through popen, counting this
 * process's descriptors and threads from /proc, and a polling wait. shell merges stderr into the
 * captured output, while run_output keeps only stdout.
 */
#include "tests/support/test_support.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace tarn::testing {

bool have_net_admin() {
    // Only the effective user id is checked, not individual capabilities.
    return geteuid() == 0;
}

bool skips_forbidden() {
    const char* ci = std::getenv("CI");
    // Any value other than exactly "true" counts as not CI.
    return ci != nullptr && std::string(ci) == "true";
}

TempDir::TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "tarn-test-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place; on failure path stays empty and the destructor removes
    // nothing.
    if (mkdtemp(templ.data()) != nullptr) {
        path = templ;
    }
}

TempDir::~TempDir() {
    if (!path.empty()) {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::filesystem::remove_all(path, ec);
    }
}

bool write_file(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    return static_cast<bool>(out);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

namespace {

// The command's output and its exit status as the shell reports it.
ShellResult read_command(const std::string& command) {
    ShellResult r;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) {
        return r;
    }
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
        r.output.append(buf, n);
    }
    const int status = pclose(p);
    // A command killed by a signal reports -1 instead of an exit code.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

}  // namespace

std::string run_output(const std::string& command) {
    return read_command(command).output;
}

ShellResult shell(const std::string& command) {
    // exec 2>&1 sends the rest of the command's stderr into the captured output.
    return read_command("exec 2>&1; " + command);
}

namespace {

int entries(const char* directory) {
    return static_cast<int>(std::distance(std::filesystem::directory_iterator(directory),
                                          std::filesystem::directory_iterator()));
}

}  // namespace

// Each count leaves out the descriptor that reading the directory takes.
int open_descriptors() {
    // Opening /proc/self/fd takes one descriptor itself, which is subtracted.
    return entries("/proc/self/fd") - 1;
}
int running_threads() {
    return entries("/proc/self/task");
}

bool eventually(const std::function<bool()>& done) {
    // The predicate is polled every millisecond for up to ten seconds of real time.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace tarn::testing
