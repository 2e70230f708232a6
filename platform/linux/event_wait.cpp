/*
 * Turns SIGINT and SIGTERM into a readable signalfd, polls it beside the UDP and TUN descriptors
 * with a timeout, and reads the monotonic and wall clocks used for timers.
 */
#include "platform/event_wait.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace tarn {

int stop_signals_open() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // Blocked, a signal waits in the descriptor instead of interrupting
    // whatever the loop is doing, so the ledger is never left half-written.
    if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0) {
        return -1;
    }
    // Nonblocking, so stop_signal_arrived returns false instead of sleeping when nothing is
    // pending.
    return signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
}

bool stop_signal_arrived(int fd) {
    signalfd_siginfo info{};
    return read(fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info);
}

void stop_signals_close(int fd) {
    if (fd >= 0) {
        close(fd);
    }
}

WaitResult wait_readable(int udp_fd, int tun_fd, int stop_fd, int timeout_ms) {
    pollfd fds[3] = {{udp_fd, POLLIN, 0}, {tun_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    WaitResult r;
    const int n = poll(fds, 3, timeout_ms);
    // A timeout (0) and a poll error (-1, EINTR included) both give an all-false result.
    if (n <= 0) {
        return r;
    }
    // poll reports POLLERR whatever was asked, so a pending error also marks UDP or TUN ready.
    r.udp = (fds[0].revents & (POLLIN | POLLERR)) != 0;
    r.tun = (fds[1].revents & (POLLIN | POLLERR)) != 0;
    r.stop = (fds[2].revents & POLLIN) != 0;
    return r;
}

std::int64_t monotonic_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    // E.g. 2 s and 5 ns give 2'000'000'005.
    return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

std::int64_t wall_seconds() {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return t.tv_sec;
}

}  // namespace tarn
