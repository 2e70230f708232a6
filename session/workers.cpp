#include "session/workers.h"

#include <system_error>

#include "control/usage_reporter.h"
#include "datapath/inbound_pump.h"
#include "datapath/outbound_pump.h"
#include "session/disconnect.h"

namespace tarn {

namespace {

void join_if_joinable(std::thread& t) {
    if (t.joinable()) {
        t.join();
    }
}

}  // namespace

WorkersStart start_workers(SessionState& s, const std::string& server_ip, std::uint16_t port,
                           int fail_at) {
    const Ipv4Endpoint server = make_endpoint(server_ip, port);
    int started = 0;
    try {
        auto start = [&](std::thread& slot, auto&& body) {
            if (started == fail_at) {
                throw std::system_error(
                    std::make_error_code(std::errc::resource_unavailable_try_again));
            }
            slot = std::thread(std::forward<decltype(body)>(body));
            ++started;
        };
        start(s.outbound_thread, [&s, server_ip, port] { OutboundPump(s, server_ip, port); });
        start(s.inbound_thread, [&s, server] {
            InboundPump(s, server, [&s] { disconnect_from(s, Caller::inbound_pump); });
        });
        start(s.reporter_thread, [&s] { UsageReporter(s); });
        return WorkersStart::started;
    } catch (const std::system_error&) {
        // Whoever clears `running` owns the teardown. The inbound pump that
        // got there first waits for our lock, so it must not be joined here.
        if (!s.running.exchange(false)) {
            return WorkersStart::refused_teardown_elsewhere;
        }
        wake_workers(s);
        join_workers(s, Caller::user_interface);
        return WorkersStart::refused;
    }
}

void wake_workers(SessionState& s) {
    s.clock.wake();
    // The outbound pump may be waiting inside Receive; the session itself
    // stays until the pump has left.
    if (s.wintun_session != nullptr && s.wintun_wake_receive != nullptr) {
        s.wintun_wake_receive(s.wintun_session);
    }
    if (s.udp_socket != kInvalidSocket) {
        socket_wake_receivers(s.udp_socket);
    }
}

void join_workers(SessionState& s, Caller caller) {
    join_if_joinable(s.outbound_thread);
    join_if_joinable(s.reporter_thread);
    if (caller != Caller::inbound_pump) {
        join_if_joinable(s.inbound_thread);
    }
}

void wait_for_earlier_workers(SessionState& s) {
    join_if_joinable(s.inbound_thread);
    join_if_joinable(s.outbound_thread);
    join_if_joinable(s.reporter_thread);
}

}  // namespace tarn
