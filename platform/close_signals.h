#pragma once
// Requests from outside to end the process (SIGTERM from a service manager
// or a logout, SIGHUP when the terminal goes, SIGINT from Ctrl-C), taken into
// the client's own close path instead of ending the process on the spot, so
// that a live session is torn down as when the window is closed.

#include <functional>

namespace tarn {

// Blocks the three signals in the calling thread; every thread started
// afterwards inherits that. Call first thing in main, before any thread
// exists (the window system and the GL driver start threads of their own).
void block_close_signals();

// Starts the one thread that waits for the blocked signals and calls
// `on_signal` on that thread for each one that arrives. False when the
// thread cannot be started.
bool start_close_signal_watch(std::function<void()> on_signal);

// Ends that thread and waits for it. Signals that arrive afterwards stay
// blocked, so nothing cuts short the shut-down that follows.
void stop_close_signal_watch();

}  // namespace tarn
