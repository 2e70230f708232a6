#pragma once
// The server's one thread: start-up from the command line's options, the
// loop that moves datagrams and packets and keeps the timers, and the clean
// stop on SIGINT or SIGTERM.

#include "server/options.h"

namespace tarn {

// Runs the server to its end; the process's exit code: 0 after a stop
// signal, 1 when start-up failed (the reason logged in one line).
int run_server(const ServerOptions& options);

}  // namespace tarn
