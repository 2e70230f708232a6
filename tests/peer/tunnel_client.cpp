// The client's own session code without its window, for tests that need
// several clients at once: each runs in a network namespace of its own (the
// adapter's name is fixed), connects as the Connect button does, and prints
// what the panel would show whenever it changes:
//
//   status <text>
//   users <N>
//   quota remaining=<R> uploaded=<U> downloaded=<D> reset_in=<S>
//
//   tunnel_client --server ADDR [--port 5555]
//
// "server_public.pem" is read from the working directory, the translators
// from TARN_RUNTIME_DIR/libexec. SIGTERM or SIGINT disconnects and ends it;
// it also ends by itself once a live session has ended ("ended").

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

}  // namespace

int main(int argc, char** argv) {
    std::string server;
    std::uint16_t port = 5555;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--server") {
            server = argv[i + 1];
        } else if (flag == "--port") {
            port = static_cast<std::uint16_t>(std::atoi(argv[i + 1]));
        }
    }
    if (server.empty()) {
        std::fprintf(stderr, "usage: tunnel_client --server ADDR [--port P]\n");
        return 2;
    }
    signal(SIGTERM, on_signal);
    signal(SIGINT, on_signal);
    const char* runtime = std::getenv("TARN_RUNTIME_DIR");
    const std::string bin = runtime != nullptr ? runtime : ".";
    tarn::put_first_on_path(bin + "/libexec");

    static tarn::SessionState s;
    tarn::write_server_ip(s, server);
    tarn::ConnectOptions options;
    options.wintun_library = bin + "/libwintun.so";
    tarn::connect_with(s, server, port, options);

    std::string status;
    std::int32_t users = -1;
    std::string quota;
    bool was_live = false;
    for (;;) {
        const std::string now_status = tarn::read_status(s);
        if (now_status != status) {
            status = now_status;
            say("status " + status);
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
