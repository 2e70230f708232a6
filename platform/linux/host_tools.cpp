/*
 * Finds the host's system tools and runs them as child processes, then reads what they print and
 * what the kernel reports about interfaces. find_program looks through absolute PATH entries, then
 * fixed system directories; run_program hands a child its input through one pipe and collects its
 * stdout and stderr through another; run_ip joins the two.
 */
#include "platform/linux/host_tools.h"

#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/ipv4_text.h"

// Handed to posix_spawn so each tool sees the client's environment as it stands.
extern char** environ;

namespace tarn {

namespace {

// Where Debian and its kin keep system tools, sbin first: under an ordinary
// user's PATH `ip` and `resolvconf` are not on it.
constexpr const char* kSystemDirectories[] = {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin",
                                              "/usr/bin",        "/sbin",          "/bin"};

// stat follows links, so a symlink to an executable regular file counts; access tests X_OK for the
// real user.
bool is_executable_file(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// Closes a descriptor once, whichever way the function leaves.
struct Fd {
    int fd = -1;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) {
            close(fd);
            fd = -1;
        }
    }
};

}  // namespace

std::string find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string entries = path != nullptr ? path : "";
    std::size_t start = 0;
    // `<=` also visits an empty last entry (trailing ':'); empty and relative entries are skipped,
    // so "/usr/bin::bin" tries only /usr/bin.
    while (start <= entries.size()) {
        std::size_t end = entries.find(':', start);
        if (end == std::string::npos) {
            end = entries.size();
        }
        const std::string dir = entries.substr(start, end - start);
        // Relative entries would let the working directory choose what a
        // program with administrator rights runs.
        if (!dir.empty() && dir[0] == '/' && is_executable_file(dir + "/" + name)) {
            return dir + "/" + name;
        }
        start = end + 1;
    }
    // Then the fixed directories, so a tool is found even under a PATH without sbin.
    for (const char* dir : kSystemDirectories) {
        const std::string candidate = std::string(dir) + "/" + name;
        if (is_executable_file(candidate)) {
            return candidate;
        }
    }
    return {};
}

ProgramResult run_program(const std::vector<std::string>& argv, const std::string& input) {
    ProgramResult result;
    // Each failure before a child runs returns with only a reason in output.
    if (argv.empty() || argv[0].empty()) {
        result.output = "no program given";
        return result;
    }
    int in_pipe[2];
    int out_pipe[2];
    // O_CLOEXEC keeps every pipe end out of the child except where dup2 places one on 0, 1 or 2.
    if (pipe2(in_pipe, O_CLOEXEC) != 0) {
        result.output = std::string("pipe: ") + std::strerror(errno);
        return result;
    }
    Fd in_read{in_pipe[0]};
    Fd in_write{in_pipe[1]};
    if (pipe2(out_pipe, O_CLOEXEC) != 0) {
        result.output = std::string("pipe: ") + std::strerror(errno);
        return result;
    }
    Fd out_read{out_pipe[0]};
    Fd out_write{out_pipe[1]};

    // The input is small (a few lines), so it fits the pipe whole. Writing it
    // before the program starts means no write can meet a reader that has
    // already gone, which would raise SIGPIPE in the caller.
    std::size_t written = 0;
    while (written < input.size()) {
        const ssize_t n = write(in_write.fd, input.data() + written, input.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            result.output = std::string("write: ") + std::strerror(errno);
            return result;
        }
        written += static_cast<std::size_t>(n);
    }
    // Closing the write end now lets the child read end-of-file after the input.
    in_write.reset();

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_read.fd, 0);
    posix_spawn_file_actions_adddup2(&actions, out_write.fd, 1);
    // stderr shares the output pipe, so error text is mixed into output.
    posix_spawn_file_actions_adddup2(&actions, out_write.fd, 2);
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    // A fresh signal mask: the client blocks its close signals in every
    // thread, and the tool must not inherit that.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    const int spawned =
        posix_spawn(&pid, argv[0].c_str(), &actions, &attributes, args.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops its copies of the child's ends; with out_write still open the read loop
    // below would never see end-of-file.
    in_read.reset();
    out_write.reset();
    if (spawned != 0) {
        result.output = argv[0] + ": " + std::strerror(spawned);
        return result;
    }

    char buffer[4096];
    for (;;) {
        const ssize_t n = read(out_read.fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // End of file or a read error ends collection; the child is reaped either way.
        if (n <= 0) {
            break;
        }
        result.output.append(buffer, static_cast<std::size_t>(n));
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            result.output += argv[0] + ": " + std::strerror(errno);
            return result;
        }
    }
    // Encoded as a shell does: 0..255 for an exit, 128 + the signal number otherwise, e.g. 137 for
    // SIGKILL (9).
    if (WIFEXITED(status)) {
        result.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.status = 128 + WTERMSIG(status);
    }
    return result;
}

ProgramResult run_ip(const std::vector<std::string>& args) {
    const std::string ip = find_program("ip");
    if (ip.empty()) {
        ProgramResult missing;
        missing.output = "the ip program of iproute2 is not installed";
        return missing;
    }
    std::vector<std::string> argv{ip};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv);
}

// Joins the non-blank lines, trimmed of spaces, tabs and CRs, with "; ": " a\r\n\n b \n" gives "a;
// b".
std::string one_line(const std::string& text) {
    std::string out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string line = text.substr(start, end - start);
        const auto first = line.find_first_not_of(" \t\r");
        const auto last = line.find_last_not_of(" \t\r");
        if (first != std::string::npos) {
            if (!out.empty()) {
                out += "; ";
            }
            out += line.substr(first, last - first + 1);
        }
        start = end + 1;
    }
    return out;
}

bool parse_decimal(const std::string& text, std::uint32_t max, std::uint32_t* value) {
    // Ten digits at most keep v below 10^10, well inside 64 bits, before the range check; signs,
    // spaces and empty text are refused.
    if (text.empty() || text.size() > 10) {
        return false;
    }
    std::uint64_t v = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (v > max) {
        return false;
    }
    *value = static_cast<std::uint32_t>(v);
    return true;
}

bool parse_mask(const std::string& text, int* prefix_length) {
    std::uint32_t net = 0;
    if (!ipv4_from_text(text, &net)) {
        return false;
    }
    const std::uint32_t mask = ntohl(net);
    const std::uint32_t host_bits = ~mask;
    // Contiguous ones from the top leave the host bits one run from the bottom.
    if ((host_bits & (host_bits + 1)) != 0) {
        return false;
    }
    *prefix_length = __builtin_popcount(mask);
    return true;
}

std::string interface_name(std::uint32_t index) {
    // IF_NAMESIZE counts the terminator; an unknown index gives empty text.
    char name[IF_NAMESIZE] = {};
    return if_indextoname(index, name) != nullptr ? std::string(name) : std::string();
}

bool interface_exists(const std::string& name) {
    // Names of IF_NAMESIZE characters or more are refused without asking the kernel.
    return !name.empty() && name.size() < IF_NAMESIZE && if_nametoindex(name.c_str()) != 0;
}

// The first IPv4 interface holding `address` (network byte order), searched only within `only`
// when that is not empty; empty when there is none or getifaddrs fails.
std::string interface_holding(std::uint32_t address, const std::string& only) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return {};
    }
    std::string found;
    for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        // A TUN without an address has an entry with no address at all.
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET || i->ifa_name == nullptr) {
            continue;
        }
        if (!only.empty() && only != i->ifa_name) {
            continue;
        }
        sockaddr_in in{};
        std::memcpy(&in, i->ifa_addr, sizeof in);
        if (in.sin_addr.s_addr == address) {
            found = i->ifa_name;
            break;
        }
    }
    freeifaddrs(list);
    return found;
}

}  // namespace tarn
