#pragma once
// What the server's one thread sleeps on: its descriptors, the stop signals
// (SIGINT, SIGTERM) and its next timer, with nothing burnt while idle.

#include <cstdint>

namespace tarn {

// Blocks SIGINT and SIGTERM for the process and returns a descriptor that
// becomes readable when one arrives; -1 on failure.
int stop_signals_open();
// True when a stop signal has arrived (consumes it).
bool stop_signal_arrived(int fd);
void stop_signals_close(int fd);

struct WaitResult {
    bool udp = false;
    bool tun = false;
    bool stop = false;
};
// Sleeps until one of the descriptors is readable or `timeout_ms` passes
// (-1: no limit).
WaitResult wait_readable(int udp_fd, int tun_fd, int stop_fd, int timeout_ms);

// Monotonic nanoseconds and wall-clock seconds.
std::int64_t monotonic_ns();
std::int64_t wall_seconds();

}  // namespace tarn
