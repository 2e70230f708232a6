// The tests' shared helpers on Windows (the Windows tests run under Wine).
#include "tests/support/test_support.h"

// clang-format off
#include <windows.h>
#include <tlhelp32.h>
// clang-format on

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace tarn::testing {

// Whether the process may change the host's network is not what the Windows
// tests ask: none of them touches it.
bool have_net_admin() {
    // False makes TARN_REQUIRE_ROOT skip each test that asks, or fail it when CI is "true".
    return false;
}

bool skips_forbidden() {
    // Only the exact value "true" counts; "1" or "TRUE" still allow skipping.
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::string(ci) == "true";
}

TempDir::TempDir() {
    std::random_device random;
    // Up to 100 names are tried; when each create_directory fails, path stays empty and the
    // destructor removes nothing.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const auto candidate =
            std::filesystem::temp_directory_path() /
            ("tarn-test-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(random()));
        std::error_code ec;
        if (std::filesystem::create_directory(candidate, ec)) {
            path = candidate.string();
            return;
        }
    }
}

TempDir::~TempDir() {
    if (!path.empty()) {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of a destructor.
        std::filesystem::remove_all(path, ec);
    }
}

bool write_file(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    // The stream's state after writing: false when the open or the write failed.
    return static_cast<bool>(out);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    // A file that cannot be opened inserts no characters, so the result is empty.
    ss << in.rdbuf();
    return ss.str();
}

namespace {

ShellResult read_command(const std::string& command) {
    ShellResult r;
    // Binary mode keeps the bytes, CR LF included, as the command wrote them.
    FILE* p = _popen(command.c_str(), "rb");
    if (p == nullptr) {
        // status stays -1 and output empty when the command cannot be started.
        return r;
    }
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
        r.output.append(buf, n);
    }
    // _pclose gives the command's exit status, or -1 when it fails.
    r.status = _pclose(p);
    return r;
}

}  // namespace

std::string run_output(const std::string& command) {
    return read_command(command).output;
}

ShellResult shell(const std::string& command) {
    // The redirection goes at the end of the command line, where cmd.exe applies it to the last
    // command only when several are piped.
    return read_command(command + " 2>&1");
}

// Handles stand in for descriptors: sockets, files and events are all handles.
int open_descriptors() {
    DWORD count = 0;
    // When the call fails, count stays 0.
    GetProcessHandleCount(GetCurrentProcess(), &count);
    return static_cast<int>(count);
}

int running_threads() {
    const DWORD pid = GetCurrentProcessId();
    // The snapshot holds the threads of every process, so they are filtered by owner below.
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        return -1;
    }
    int count = 0;
    THREADENTRY32 entry{};
    // dwSize must be set before Thread32First reads the entry.
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID == pid) {
            ++count;
        }
    }
    CloseHandle(snapshot);
    return count;
}

bool eventually(const std::function<bool()>& done) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up) {
            return false;
        }
        // A 1 ms pause keeps the loop from spinning between checks.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace tarn::testing
