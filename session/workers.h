#pragma once
// The one owner of the worker threads' lifecycle.
//
// Rules that keep workers from outliving or racing their session:
//   - Only the caller that flips `running` from true to false (an atomic
//     exchange) tears the session down; it holds `lifecycle_mutex` meanwhile.
//   - The teardown wakes the workers without freeing anything, waits for every
//     one of them (but itself, when the inbound pump runs it), and only then
//     releases the socket, the adapter and the cipher.
//   - Connect first waits for every worker of earlier sessions, the inbound
//     pump first (it may still be running a teardown of its own), and only
//     then takes the lock; no thread object is assigned while joinable.
//   - A thread that holds the lock joins only threads that never take it.

#include <cstdint>
#include <string>

#include "core/session_state.h"
#include "platform/sockets.h"

namespace tarn {

// Which thread calls the teardown.
enum class Caller { user_interface, inbound_pump };

enum class WorkersStart {
    started,
    // A thread was refused; the ones started are stopped and waited for, and
    // the caller releases what the session holds.
    refused,
    // A thread was refused, but the inbound pump had already begun a teardown
    // of its own; it releases everything once the caller lets go of the lock.
    refused_teardown_elsewhere,
};

// Starts the outbound pump, the inbound pump and the usage reporter, in that
// order. `fail_at` (tests only) makes the start of that worker (0, 1 or 2)
// fail as a refused thread would. Called with `lifecycle_mutex` held.
WorkersStart start_workers(SessionState& s, const std::string& server_ip, std::uint16_t port,
                           int fail_at = -1);

// Wakes every worker of the session: blocked receives (the socket's and the
// adapter's) return, sleeps end.
// Frees nothing.
void wake_workers(SessionState& s);

// Waits for the session's workers except the calling one.
void join_workers(SessionState& s, Caller caller);

// Waits for every worker of earlier sessions; the inbound pump first, since it
// may be tearing its session down and will join the other two itself.
void wait_for_earlier_workers(SessionState& s);

}  // namespace tarn
