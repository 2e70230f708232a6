#pragma once
// The one process-wide record of the tunnel session, and the clock that every
// time comparison of the session goes through.
//
// Sharing: `running`, the counters, the window figures, `users_online`, the
// server's figures and the shown-change mark are atomics. `quota_mutex` guards `last_quota_status`.
// Two texts have writers and readers on different threads and so carry a lock
// of their own: `status_text` (written by the UI thread and the inbound pump)
// and `server_ip` (edited on the UI thread, read by the usage reporter and by
// a Disconnect on the inbound pump). Handles are written by Connect before the
// workers start and released by Disconnect only after they have ended.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/cipher_handles.h"
#include "platform/adapter_list.h"
#include "platform/route_table.h"
#include "platform/sockets.h"
#include "platform/wintun.h"

namespace tarn {

// The session's time source. Production reads the monotonic clock and really
// sleeps; tests put in a clock they drive, so rate windows, liveness and the
// report period are tested without waiting.
struct Clock {
    // Nanoseconds of a monotonic clock.
    std::function<std::int64_t()> now;
    // Blocks until now() reaches `deadline`. When `while_true` is given, also
    // returns as soon as it reads false after a wake().
    std::function<void(std::int64_t deadline, const std::atomic<bool>* while_true)> sleep_until;
    // Makes every sleeper re-check its `while_true` flag.
    std::function<void()> wake;
};

// The host's monotonic clock; sleeps in whole milliseconds rounded up, at most
// one day at a time, and reads the clock again after each.
Clock make_system_clock();

// Where the client is reached before any edit: a tunnel peer on this host
// answers it, and nothing leaves the machine when no peer runs.
inline constexpr const char* kDefaultServerIp = "127.0.0.1";

inline constexpr std::size_t kServerIpCapacity = 256;
inline constexpr std::size_t kDefaultGatewayCapacity = 20;

struct SessionState {
    SessionState();

    // Lifecycle and user input.
    std::atomic<bool> running{false};
    char server_ip[kServerIpCapacity] = {};  // guarded by server_ip_mutex
    mutable std::mutex server_ip_mutex;
    std::string status_text = "Disconnected";  // guarded by status_mutex
    mutable std::mutex status_mutex;
    char default_gateway[kDefaultGatewayCapacity] = {};

    // Transport and cipher handles.
    SocketHandle udp_socket = kInvalidSocket;
    PacketCipher cipher;

    // Adapter handles.
    WintunApi wintun;
    // The adapter library's wake of Receive; null when it has none.
    TARN_WINTUN_WAKE_RECEIVE_FUNC wintun_wake_receive = nullptr;
    WINTUN_ADAPTER_HANDLE adapter = nullptr;
    WINTUN_SESSION_HANDLE wintun_session = nullptr;

    // Traffic counters and rate windows. The window starts are atomics too:
    // the last step of Connect restarts them while the pumps already run.
    std::atomic<std::uint64_t> bytes_uploaded{0};
    std::atomic<std::uint64_t> bytes_downloaded{0};
    std::atomic<std::int64_t> tx_window_start{0};
    std::atomic<std::uint64_t> tx_window_bytes{0};
    std::atomic<std::int64_t> rx_window_start{0};
    std::atomic<std::uint64_t> rx_window_bytes{0};

    // What the pumps let go, by why, over the whole process: never reset by
    // Connect and never shown on the panel, only read by whoever watches the
    // client run (a soak, an operator's debugger).
    std::atomic<std::uint64_t> dropped_foreign{0};        // not from the server's address
    std::atomic<std::uint64_t> dropped_undecryptable{0};  // no user count, no packet
    std::atomic<std::uint64_t> dropped_over_rate_down{0};
    std::atomic<std::uint64_t> dropped_ring_full{0};  // the adapter took no more
    std::atomic<std::uint64_t> dropped_over_rate_up{0};

    // Figures reported by the server.
    std::atomic<std::int32_t> users_online{0};
    std::atomic<std::uint64_t> quota_remaining{0};
    std::atomic<std::uint64_t> quota_total_uploaded{0};
    std::atomic<std::uint64_t> quota_total_downloaded{0};
    std::atomic<std::int32_t> quota_reset_in{0};
    nlohmann::json last_quota_status;  // guarded by quota_mutex; null until the first one
    std::mutex quota_mutex;

    // Time source of every rate window, liveness check and sleep.
    Clock clock;

    // The host's side of the session; each left empty means the host's own.
    // Tests record the command lines instead of running them, and stand in
    // for the routing table and the adapter list to reach failures that a
    // live host seldom gives.
    std::function<int(const std::string& line)> run_command;
    std::function<bool(std::vector<Ipv4Route>* rows)> read_routes;
    std::function<bool(std::vector<NetworkAdapter>* adapters)> list_adapters;

    // The workers of the current or last session, and the lock that keeps
    // Connect and a teardown apart. Only session/workers.cpp, Connect and
    // Disconnect touch them.
    std::thread outbound_thread;
    std::thread inbound_thread;
    std::thread reporter_thread;
    std::mutex lifecycle_mutex;

    // The panel draws only when something it shows can have changed. Whoever
    // changes a shown value (the status text, users online, the server's
    // figures, the last quota status) marks it here; the first mark after
    // the panel took the last one calls `wake_ui`, so a burst of changes
    // costs one wake-up and one frame, never one per datagram.
    std::atomic<bool> shown_changed{false};
    // Set by the client before any worker exists and left alone after; it
    // must stay callable from any thread for the whole process, also once
    // the window has gone. Empty: nobody waits for the marks.
    std::function<void()> wake_ui;
};

// Replaces `status_text`; marks a shown change when the text differs.
void set_status(SessionState& s, std::string_view text);
// A copy of `status_text`, taken under its lock.
std::string read_status(const SessionState& s);

// Marks that a value the panel shows has changed: call after storing it.
void note_shown_change(SessionState& s);
// True when a shown value changed since the last call, which takes the mark.
// The panel's thread calls it before it reads the values for a frame, so a
// change that lands after the reads leaves a mark for the next frame.
bool take_shown_change(SessionState& s);

// A copy of `server_ip` up to its terminator, taken under its lock.
std::string read_server_ip(const SessionState& s);
// Replaces `server_ip`, cut to 255 bytes.
void write_server_ip(SessionState& s, std::string_view text);

// Nanoseconds of the session's monotonic clock.
std::int64_t monotonic_now(const SessionState& s);
// Blocks until the session's clock reaches `deadline`.
void sleep_until(const SessionState& s, std::int64_t deadline);
// As sleep_until, but returns early once `running` has turned false.
void sleep_while_running(const SessionState& s, std::int64_t deadline);
// `now + delta`, held at the largest signed 64-bit value instead of wrapping.
std::int64_t saturating_add(std::int64_t now, std::int64_t delta);

}  // namespace tarn
