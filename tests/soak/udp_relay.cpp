// The soak's stand-in for a bad network between clients and the server: a
// UDP relay that each client takes for the server, with faults switched on
// and off by lines on standard input.
//
//   udp_relay --server ADDR:PORT --pair NAME=LISTEN_ADDR:PORT/FROM_ADDR ... [--seed N]
//
// Each pair listens where one client sends (LISTEN_ADDR:PORT, the address the
// client was told is the server's) and passes what comes to the server from
// FROM_ADDR, so the server sees one address per client; what the server sends
// back goes to the client's last endpoint from LISTEN_ADDR:PORT.
//
// Commands (one a line):
//   set delay_ms|jitter_ms|dup_pct|reorder_pct|truncate_pct VALUE
//       both directions, every pair; jitter adds 0..VALUE ms to the delay,
//       reorder holds a datagram 2-20 ms so later ones overtake it
//   clear                       every setting back to 0
//   mute NAME SECONDS           drop what the server sends to NAME's client
//   garbage NAME COUNT          COUNT random datagrams (1-1,500 bytes) to the
//                               client, as from the server, and to the server,
//                               as from the client
//   oversize NAME COUNT         the same, 4,097-65,507 bytes each
//   report                      a "pair" line for each pair, and an "open"
//                               line for each client that the relay has sent
//                               nothing for 1 s or more
//   quit
//
// Lines it prints, times in wall-clock seconds:
//   gap NAME FROM TO   the relay sent nothing to NAME's client from FROM
//                      until TO (only gaps of 1 s or more)
//   open NAME FROM     ... since FROM, still
//   pair NAME up=N down=N dup=N reordered=N truncated=N garbage=N
//        oversize=N muted=N send_failed=N

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <queue>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr std::int64_t kSecond = 1'000'000'000;
constexpr std::int64_t kMilli = 1'000'000;
constexpr std::int64_t kGapNanos = kSecond;

std::int64_t mono_now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * kSecond + t.tv_nsec;
}

std::int64_t wall_now() {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return t.tv_sec * kSecond + t.tv_nsec;
}

std::string wall_text(std::int64_t ns) {
    char text[40];
    std::snprintf(text, sizeof text, "%lld.%06lld", static_cast<long long>(ns / kSecond),
                  static_cast<long long>((ns % kSecond) / 1000));
    return text;
}

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

bool parse_endpoint(const std::string& text, sockaddr_in* out) {
    const std::size_t colon = text.rfind(':');
    std::string address = text;
    int port = 0;
    if (colon != std::string::npos) {
        address = text.substr(0, colon);
        port = std::atoi(text.c_str() + colon + 1);
    }
    *out = {};
    out->sin_family = AF_INET;
    out->sin_port = htons(static_cast<std::uint16_t>(port));
    return port >= 0 && port <= 65535 && inet_pton(AF_INET, address.c_str(), &out->sin_addr) == 1;
}

int bound_socket(const sockaddr_in& at) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    const int size = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

struct Pair {
    std::string name;
    int listen_fd = -1;    // faces the client
    int upstream_fd = -1;  // faces the server
    sockaddr_in client{};
    bool client_known = false;
    std::int64_t last_to_client_wall = 0;
    std::int64_t last_to_client_mono = 0;
    std::int64_t muted_until = 0;
    std::map<std::string, std::uint64_t> counts;
};

struct Pending {
    std::int64_t due = 0;
    std::uint64_t order = 0;
    std::size_t pair = 0;
    bool to_client = false;
    std::vector<std::uint8_t> bytes;
    bool operator>(const Pending& o) const { return due != o.due ? due > o.due : order > o.order; }
};

struct Relay {
    sockaddr_in server{};
    std::vector<Pair> pairs;
    std::map<std::string, std::int64_t> settings{
        {"delay_ms", 0}, {"jitter_ms", 0}, {"dup_pct", 0}, {"reorder_pct", 0}, {"truncate_pct", 0}};
    std::priority_queue<Pending, std::vector<Pending>, std::greater<>> queue;
    std::uint64_t order = 0;
    std::mt19937_64 random;

    std::int64_t uniform(std::int64_t low, std::int64_t high) {
        return std::uniform_int_distribution<std::int64_t>(low, high)(random);
    }
    bool chance(const char* setting) { return uniform(0, 99) < settings[setting]; }
};

void send_now(Relay& r, Pair& p, bool to_client, const std::vector<std::uint8_t>& bytes) {
    if (to_client && !p.client_known) {
        return;
    }
    const int fd = to_client ? p.listen_fd : p.upstream_fd;
    const sockaddr_in& to = to_client ? p.client : r.server;
    const ssize_t sent = sendto(fd, bytes.data(), bytes.size(), 0,
                                reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (sent < 0) {
        ++p.counts["send_failed"];
        return;
    }
    if (to_client) {
        const std::int64_t mono = mono_now();
        const std::int64_t wall = wall_now();
        if (p.last_to_client_mono != 0 && mono - p.last_to_client_mono >= kGapNanos) {
            say("gap " + p.name + " " + wall_text(p.last_to_client_wall) + " " + wall_text(wall));
        }
        p.last_to_client_mono = mono;
        p.last_to_client_wall = wall;
    }
}

// One datagram passing through: the faults that are on decide when, how
// often and how much of it goes on.
void pass(Relay& r, std::size_t index, bool to_client, std::vector<std::uint8_t> bytes) {
    Pair& p = r.pairs[index];
    const std::int64_t now = mono_now();
    if (to_client && now < p.muted_until) {
        ++p.counts["muted"];
        return;
    }
    ++p.counts[to_client ? "down" : "up"];
    if (bytes.size() > 1 && r.chance("truncate_pct")) {
        bytes.resize(
            static_cast<std::size_t>(r.uniform(1, static_cast<std::int64_t>(bytes.size()) - 1)));
        ++p.counts["truncated"];
    }
    std::int64_t due = now + r.settings["delay_ms"] * kMilli;
    if (r.settings["jitter_ms"] > 0) {
        due += r.uniform(0, r.settings["jitter_ms"] * kMilli);
    }
    if (r.chance("reorder_pct")) {
        due += r.uniform(2, 20) * kMilli;
        ++p.counts["reordered"];
    }
    const bool twice = r.chance("dup_pct");
    if (due <= now && r.queue.empty()) {
        send_now(r, p, to_client, bytes);
    } else {
        r.queue.push({due, r.order++, index, to_client, bytes});
    }
    if (twice) {
        ++p.counts["dup"];
        r.queue.push(
            {due + r.uniform(0, 5) * kMilli, r.order++, index, to_client, std::move(bytes)});
    }
}

void inject(Relay& r, Pair& p, const char* kind, std::int64_t count, std::int64_t low,
            std::int64_t high) {
    for (std::int64_t i = 0; i < count; ++i) {
        for (const bool to_client : {true, false}) {
            std::vector<std::uint8_t> bytes(static_cast<std::size_t>(r.uniform(low, high)));
            for (auto& b : bytes) {
                b = static_cast<std::uint8_t>(r.random());
            }
            ++p.counts[kind];
            send_now(r, p, to_client, bytes);
        }
    }
}

void report(Relay& r) {
    const std::int64_t mono = mono_now();
    for (Pair& p : r.pairs) {
        std::string line = "pair " + p.name;
        for (const char* key : {"up", "down", "dup", "reordered", "truncated", "garbage",
                                "oversize", "muted", "send_failed"}) {
            line += std::string(" ") + key + "=" + std::to_string(p.counts[key]);
        }
        say(line);
        if (p.last_to_client_mono != 0 && mono - p.last_to_client_mono >= kGapNanos) {
            say("open " + p.name + " " + wall_text(p.last_to_client_wall));
        }
    }
}

Pair* find_pair(Relay& r, const std::string& name) {
    for (Pair& p : r.pairs) {
        if (p.name == name) {
            return &p;
        }
    }
    return nullptr;
}

// Returns false on "quit".
bool command(Relay& r, const std::string& line) {
    char verb[32] = {};
    char name[64] = {};
    long long value = 0;
    const int n = std::sscanf(line.c_str(), "%31s %63s %lld", verb, name, &value);
    const std::string v = verb;
    if (v == "quit") {
        return false;
    }
    if (v == "report") {
        report(r);
        return true;
    }
    if (v == "clear") {
        for (auto& [key, setting] : r.settings) {
            setting = 0;
        }
        return true;
    }
    if (n == 3 && v == "set" && r.settings.count(name) != 0 && value >= 0) {
        r.settings[name] = value;
        return true;
    }
    Pair* p = n == 3 ? find_pair(r, name) : nullptr;
    if (p != nullptr && value >= 0 && v == "mute") {
        p->muted_until = mono_now() + value * kSecond;
    } else if (p != nullptr && value >= 0 && v == "garbage") {
        inject(r, *p, "garbage", value, 1, 1500);
    } else if (p != nullptr && value >= 0 && v == "oversize") {
        inject(r, *p, "oversize", value, 4097, 65507);
    } else {
        std::fprintf(stderr, "udp_relay: not a command: %s\n", line.c_str());
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Relay r;
    std::uint64_t seed = std::random_device{}();
    bool have_server = false;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        const std::string value = argv[i + 1];
        if (flag == "--server") {
            have_server = parse_endpoint(value, &r.server);
        } else if (flag == "--seed") {
            seed = std::strtoull(value.c_str(), nullptr, 10);
        } else if (flag == "--pair") {
            const std::size_t eq = value.find('=');
            const std::size_t slash = value.find('/');
            sockaddr_in listen_at{};
            sockaddr_in from{};
            if (eq == std::string::npos || slash == std::string::npos || slash < eq ||
                !parse_endpoint(value.substr(eq + 1, slash - eq - 1), &listen_at) ||
                !parse_endpoint(value.substr(slash + 1), &from)) {
                std::fprintf(stderr, "udp_relay: bad --pair %s\n", value.c_str());
                return 2;
            }
            Pair p;
            p.name = value.substr(0, eq);
            p.listen_fd = bound_socket(listen_at);
            p.upstream_fd = bound_socket(from);
            if (p.listen_fd < 0 || p.upstream_fd < 0) {
                std::fprintf(stderr, "udp_relay: cannot bind %s: %s\n", value.c_str(),
                             std::strerror(errno));
                return 1;
            }
            r.pairs.push_back(std::move(p));
        }
    }
    if (!have_server || r.pairs.empty()) {
        std::fprintf(stderr,
                     "usage: udp_relay --server ADDR:PORT --pair NAME=ADDR:PORT/FROM_ADDR ... "
                     "[--seed N]\n");
        return 2;
    }
    r.random.seed(seed);
    say("relay seed " + std::to_string(seed));

    std::vector<pollfd> fds;
    fds.push_back({STDIN_FILENO, POLLIN, 0});
    for (const Pair& p : r.pairs) {
        fds.push_back({p.listen_fd, POLLIN, 0});
        fds.push_back({p.upstream_fd, POLLIN, 0});
    }
    std::string input;
    std::vector<std::uint8_t> buffer(65536);
    for (;;) {
        int timeout = -1;
        if (!r.queue.empty()) {
            const std::int64_t wait = r.queue.top().due - mono_now();
            timeout = wait <= 0 ? 0 : static_cast<int>((wait + kMilli - 1) / kMilli);
        }
        if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
            std::perror("udp_relay: poll");
            return 1;
        }
        while (!r.queue.empty() && r.queue.top().due <= mono_now()) {
            Pending next = r.queue.top();
            r.queue.pop();
            send_now(r, r.pairs[next.pair], next.to_client, next.bytes);
        }
        if ((fds[0].revents & (POLLIN | POLLHUP)) != 0) {
            char chunk[512];
            const ssize_t n = read(STDIN_FILENO, chunk, sizeof chunk);
            if (n <= 0) {
                return 0;
            }
            input.append(chunk, static_cast<std::size_t>(n));
            for (std::size_t end; (end = input.find('\n')) != std::string::npos;) {
                const std::string line = input.substr(0, end);
                input.erase(0, end + 1);
                if (!command(r, line)) {
                    return 0;
                }
            }
        }
        for (std::size_t i = 0; i < r.pairs.size(); ++i) {
            Pair& p = r.pairs[i];
            // A bounded batch per wake, so one busy side cannot starve the others.
            for (int k = 0; k < 64; ++k) {
                sockaddr_in from{};
                socklen_t from_size = sizeof from;
                const ssize_t n = recvfrom(p.listen_fd, buffer.data(), buffer.size(), 0,
                                           reinterpret_cast<sockaddr*>(&from), &from_size);
                if (n < 0) {
                    break;
                }
                p.client = from;
                p.client_known = true;
                pass(r, i, false, {buffer.begin(), buffer.begin() + n});
            }
            for (int k = 0; k < 64; ++k) {
                sockaddr_in from{};
                socklen_t from_size = sizeof from;
                const ssize_t n = recvfrom(p.upstream_fd, buffer.data(), buffer.size(), 0,
                                           reinterpret_cast<sockaddr*>(&from), &from_size);
                if (n < 0) {
                    break;
                }
                if (from.sin_addr.s_addr != r.server.sin_addr.s_addr ||
                    from.sin_port != r.server.sin_port) {
                    continue;
                }
                pass(r, i, true, {buffer.begin(), buffer.begin() + n});
            }
        }
    }
}
