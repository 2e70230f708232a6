#pragma once
// Small helpers shared by the tests: root checks, private working directories.

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace tarn::testing {

// True when this process may change links, routes and namespaces.
bool have_net_admin();

// True when a skipped test must count as a failure (CI=true).
bool skips_forbidden();

// A fresh directory under the system's temporary directory, removed with its
// contents when the object goes. chdir() into it makes the client's relative
// files ("server_public.pem", "vpn_usage.json", ...) private to the test.
struct TempDir {
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string path;
};

// Writes a whole file; returns false on failure.
bool write_file(const std::string& path, const std::string& content);
// Reads a whole file; empty when it cannot be read.
std::string read_file(const std::string& path);
// Runs a shell command and returns its standard output.
std::string run_output(const std::string& command);

struct ShellResult {
    int status = -1;     // exit status; -1 when the shell did not end normally
    std::string output;  // standard output and error together
};
// Runs a shell command, its standard error merged into its output.
ShellResult shell(const std::string& command);

// How many descriptors this process holds open, and how many threads it runs.
int open_descriptors();
int running_threads();

// Polls `done` until it holds or ten seconds pass: a hang guard, not a
// timing assertion.
bool eventually(const std::function<bool()>& done);

}  // namespace tarn::testing

// A set-up step that must work for the test to mean anything.
#define TARN_MUST(command)                                                                     \
    do {                                                                                       \
        const auto tarn_must_result = ::tarn::testing::shell(command);                         \
        ASSERT_EQ(tarn_must_result.status, 0) << (command) << "\n" << tarn_must_result.output; \
    } while (0)

// Skips a test that needs CAP_NET_ADMIN, or fails it under CI=true.
#define TARN_REQUIRE_ROOT()                                                       \
    do {                                                                          \
        if (!::tarn::testing::have_net_admin()) {                                 \
            if (::tarn::testing::skips_forbidden()) {                             \
                FAIL() << "needs root (CAP_NET_ADMIN); CI=true forbids skipping"; \
            }                                                                     \
            GTEST_SKIP() << "needs root (CAP_NET_ADMIN)";                         \
        }                                                                         \
    } while (0)
