// The client's own session code without its window, for tests that need
// several clients at once: each runs in a network namespace of its own (the
// adapter's name is fixed), connects as the Connect button does, and prints
// what the panel would show whenever it changes:
//
//   status <text>
//   users <N>
//   quota remaining=<R> uploaded=<U> downloaded=<D> reset_in=<S>
//
//   tunnel_client --server ADDR [--port 5555] [--stay]
//
// "server_public.pem" is read from the working directory, the translators
// from TARN_RUNTIME_DIR/libexec. SIGTERM or SIGINT disconnects and ends it;
// it also ends by itself once a live session has ended ("ended").
//
// With --stay it is a user at the window for a long run instead: it stays
// after a session ends, takes "connect", "disconnect" and "quit" lines on
// standard input as presses of the buttons and a close, and also prints what
// its pumps dropped, by why, at most once a second when it changed:
//
//   drops foreign=<N> undecryptable=<N> over_rate_down=<N> ring_full=<N> over_rate_up=<N>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "platform/command_runner.h"
#include "session/connect.h"
#include "session/disconnect.h"
#include "session/workers.h"

namespace {

std::atomic<bool> g_stop{false};

void on_signal(int) {
    g_stop = true;
}

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// Every status the session shows, in order, as it is set. A liveness end's
// message stands only while the teardown runs, often less than one turn of
// the loop below, so the loop cannot find it by looking now and then; the
// session's own change mark hands each one over instead.
std::mutex g_statuses_mutex;
std::deque<std::string> g_statuses;  // guarded by g_statuses_mutex

void keep_status(tarn::SessionState& s) {
    // Taken at once, so the next change calls again.
    tarn::take_shown_change(s);
    std::string now = tarn::read_status(s);
    std::lock_guard lock(g_statuses_mutex);
    if (g_statuses.empty() || g_statuses.back() != now) {
        g_statuses.push_back(std::move(now));
    }
}

std::string drops_line(const tarn::SessionState& s) {
    return "drops foreign=" + std::to_string(s.dropped_foreign.load()) +
           " undecryptable=" + std::to_string(s.dropped_undecryptable.load()) +
           " over_rate_down=" + std::to_string(s.dropped_over_rate_down.load()) +
           " ring_full=" + std::to_string(s.dropped_ring_full.load()) +
           " over_rate_up=" + std::to_string(s.dropped_over_rate_up.load());
}

// Waits up to `ms` for a line on standard input; "" when none came, "quit"
// at its end.
std::string next_command(int ms) {
    static std::string pending;
    pollfd p{STDIN_FILENO, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) {
        return "";
    }
    char buffer[256];
    const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
    if (n <= 0) {
        return "quit";
    }
    pending.append(buffer, static_cast<std::size_t>(n));
    const std::size_t end = pending.find('\n');
    if (end == std::string::npos) {
        return "";
    }
    std::string line = pending.substr(0, end);
    pending.erase(0, end + 1);
    return line;
}

}  // namespace

int main(int argc, char** argv) {
    std::string server;
    std::uint16_t port = 5555;
    bool stay = false;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (flag == "--stay") {
            stay = true;
        } else if (i + 1 < argc && flag == "--server") {
            server = argv[++i];
        } else if (i + 1 < argc && flag == "--port") {
            port = static_cast<std::uint16_t>(std::atoi(argv[++i]));
        }
    }
    if (server.empty()) {
        std::fprintf(stderr, "usage: tunnel_client --server ADDR [--port P] [--stay]\n");
        return 2;
    }
    signal(SIGTERM, on_signal);
    signal(SIGINT, on_signal);
    const char* runtime = std::getenv("TARN_RUNTIME_DIR");
    const std::string bin = runtime != nullptr ? runtime : ".";
    tarn::put_first_on_path(bin + "/libexec");

    static tarn::SessionState s;
    s.wake_ui = [] { keep_status(s); };
    tarn::write_server_ip(s, server);
    tarn::ConnectOptions options;
    options.wintun_library = bin + "/libwintun.so";
    tarn::connect_with(s, server, port, options);

    std::string status;
    std::int32_t users = -1;
    std::string quota;
    std::string drops;
    auto drops_said = std::chrono::steady_clock::now();
    bool was_live = false;
    for (;;) {
        std::deque<std::string> statuses;
        {
            std::lock_guard lock(g_statuses_mutex);
            statuses.swap(g_statuses);
        }
        for (std::string& now_status : statuses) {
            if (now_status != status) {
                status = std::move(now_status);
                say("status " + status);
            }
        }
        if (s.users_online.load() != users) {
            users = s.users_online.load();
            say("users " + std::to_string(users));
        }
        const std::string now_quota =
            "quota remaining=" + std::to_string(s.quota_remaining.load()) +
            " uploaded=" + std::to_string(s.quota_total_uploaded.load()) +
            " downloaded=" + std::to_string(s.quota_total_downloaded.load()) +
            " reset_in=" + std::to_string(s.quota_reset_in.load());
        bool have_status = false;
        {
            std::lock_guard lock(s.quota_mutex);
            have_status = !s.last_quota_status.is_null();
        }
        if (have_status && now_quota != quota) {
            quota = now_quota;
            say(quota);
        }
        const bool live = s.running.load();
        was_live = was_live || live;
        if (stay) {
            const auto now = std::chrono::steady_clock::now();
            const std::string now_drops = drops_line(s);
            if (now_drops != drops && now - drops_said >= std::chrono::seconds(1)) {
                drops = now_drops;
                drops_said = now;
                say(drops);
            }
            const std::string command = g_stop ? "quit" : next_command(50);
            if (command == "connect") {
                tarn::connect_with(s, server, port, options);
            } else if (command == "disconnect") {
                tarn::disconnect(s);
            } else if (command == "quit") {
                tarn::disconnect(s);
                tarn::wait_for_earlier_workers(s);
                say(drops_line(s));
                say("stopped");
                return 0;
            }
            continue;
        }
        if (g_stop) {
            tarn::disconnect(s);
            tarn::wait_for_earlier_workers(s);
            say("stopped");
            return 0;
        }
        if (was_live && !live && status == "Disconnected") {
            tarn::wait_for_earlier_workers(s);
            say("ended");
            return 0;
        }
        if (!was_live && status != "Starting VPN..." && status != "VPN Connected") {
            // Connect failed before the session came up.
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}
