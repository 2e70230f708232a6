/*
 * One watcher thread sleeps in sigwait on the blocked SIGTERM, SIGINT and SIGHUP and runs the
 * handler for each arrival; stopping sets a flag, then wakes it with SIGHUP and joins it.
 */
#include "platform/close_signals.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <thread>
#include <utility>

namespace tarn {

namespace {

sigset_t close_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    return set;
}

std::thread g_watch;
std::atomic<bool> g_stopping{false};

}  // namespace

void block_close_signals() {
    const sigset_t set = close_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool start_close_signal_watch(std::function<void()> on_signal) {
    // Only one watcher at a time: a second start fails until stop has joined the first.
    if (g_watch.joinable()) {
        return false;
    }
    g_stopping.store(false);
    try {
        g_watch = std::thread([on_signal = std::move(on_signal)] {
            const sigset_t set = close_signals();
            for (;;) {
                int sig = 0;
                // The flag is read after every wakeup, so stop's own SIGHUP ends the loop without
                // reaching the handler.
                if (sigwait(&set, &sig) != 0 || g_stopping.load()) {
                    return;
                }
                on_signal();
            }
        });
    } catch (...) {
        return false;
    }
    return true;
}

void stop_close_signal_watch() {
    if (!g_watch.joinable()) {
        return;
    }
    g_stopping.store(true);
    // A blocked signal sent to the thread itself ends its wait.
    pthread_kill(g_watch.native_handle(), SIGHUP);
    g_watch.join();
}

}  // namespace tarn
