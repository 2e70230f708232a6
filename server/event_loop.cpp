#include "server/event_loop.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "platform/event_wait.h"
#include "platform/route_table.h"
#include "platform/tun_device.h"
#include "platform/udp_batch.h"
#include "server/ipv4_packet.h"
#include "server/key_directory.h"
#include "server/ledger.h"
#include "server/log.h"
#include "server/server.h"

namespace tarn {

namespace {

constexpr std::int64_t kLedgerEveryNs = 5 * kSecondNs;
constexpr std::int64_t kNoDeadline = std::numeric_limits<std::int64_t>::max();
// A datagram from a client is at most its adapter's packet, encrypted; a
// slot this size leaves room for any MTU a client may use.
constexpr std::size_t kSlotSize = 65536;
constexpr std::size_t kTunBurst = 64;
// Batches per wake-up before the TUN and the timers get their turn.
constexpr int kUdpRounds = 8;

std::uint32_t host_order_of(std::uint32_t network_order) {
    const auto* b = reinterpret_cast<const std::uint8_t*>(&network_order);
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
           b[3];
}

std::string cidr_text(std::uint32_t network, std::uint8_t prefix) {
    return address_text(network) + "/" + std::to_string(prefix);
}

// Refuses a range that a route of the host already covers in part: the
// server's routes would shadow it, or it theirs. The default route is the
// one every range overlaps and is left out. Routes through a link that is
// down count too: they come back with their link.
bool check_routes(const ServerOptions& o, std::string* error) {
    std::vector<Ipv4Route> routes;
    if (!read_every_ipv4_route(&routes)) {
        *error = "cannot read the host's routing table";
        return false;
    }
    const struct {
        std::uint32_t network;
        std::uint8_t prefix;
        const char* what;
    } ranges[] = {{kServerTunnelAddress & 0xFFFFFF00u, kTunnelPrefixLength, "the tunnel's"},
                  {o.pool_network, o.pool_prefix, "the pool"}};
    for (const Ipv4Route& r : routes) {
        if (r.prefix_length == 0) {
            continue;
        }
        const std::uint32_t destination = host_order_of(r.destination);
        for (const auto& range : ranges) {
            if (networks_overlap(destination, r.prefix_length, range.network, range.prefix)) {
                *error = std::string(range.what) + " range " +
                         cidr_text(range.network, range.prefix) + " overlaps the host's route to " +
                         cidr_text(destination, r.prefix_length);
                return false;
            }
        }
    }
    return true;
}

struct Resources {
    EVP_PKEY* key = nullptr;
    Ledger* ledger = nullptr;
    SocketHandle udp = kInvalidSocket;
    int tun = -1;
    int stop = -1;
    ~Resources() {
        tun_close(tun);
        udp_close_server(udp);
        ledger_close(ledger);
        EVP_PKEY_free(key);
        stop_signals_close(stop);
    }
};

int start_failure(const std::string& why) {
    log_line("cannot start: " + why);
    return 1;
}

ServerTime time_now() {
    return ServerTime{monotonic_ns(), wall_seconds()};
}

// Returns how many accounts it took.
std::size_t store_usage(Server& s, Ledger* ledger, bool all) {
    const auto records = server_take_usage(s, all);
    std::string error;
    if (!ledger_store(ledger, records, &error)) {
        // Kept in memory and tried again at the next turn.
        server_mark_dirty(s, records);
        log_line("ledger not written: " + error);
    }
    return records.size();
}

void drain(Server& s, SocketHandle udp, int tun) {
    for (const auto& packet : s.to_tun) {
        // A full TUN queue drops, as any interface would.
        tun_write(tun, packet.data(), packet.size());
    }
    s.to_tun.clear();
    if (!s.to_clients.empty()) {
        std::vector<SendItem> items;
        items.reserve(s.to_clients.size());
        for (const OutDatagram& d : s.to_clients) {
            items.push_back(SendItem{d.to, d.from_address, d.bytes.data(), d.bytes.size()});
        }
        udp_send_batch(udp, items);
        s.to_clients.clear();
    }
}

}  // namespace

int run_server(const ServerOptions& o) {
    Resources r;
    KeyDirectoryResult keys = load_key_directory(o.key_dir);
    if (keys.key == nullptr) {
        return start_failure(keys.error);
    }
    r.key = keys.key;
    if (keys.created) {
        log_line("made a new 2048-bit RSA key pair in " + o.key_dir + "; give clients " +
                 o.key_dir + "/" + kPublicKeyFile);
    }
    if (!keys.warning.empty()) {
        log_line("warning: " + keys.warning);
    }

    std::string error;
    r.ledger = ledger_open(o.ledger_path, &error);
    if (r.ledger == nullptr) {
        return start_failure("ledger " + error);
    }
    std::vector<LedgerRecord> records;
    if (!ledger_load(r.ledger, &records, &error)) {
        return start_failure("ledger " + o.ledger_path + ": " + error);
    }

    Server s;
    ServerSettings settings;
    settings.quota.allowance_bytes = o.quota_mb << 20;
    settings.quota.window_seconds = static_cast<std::int64_t>(o.reset_hours) * 3600;
    settings.pool_network = o.pool_network;
    settings.pool_prefix = o.pool_prefix;
    if (!server_init(s, settings, r.key, &error) || !check_routes(o, &error)) {
        return start_failure(error);
    }
    server_load_usage(s, records);

    r.stop = stop_signals_open();
    if (r.stop < 0) {
        return start_failure("cannot take SIGINT and SIGTERM");
    }
    r.udp = udp_open_server(o.listen_address, o.port, &error);
    if (r.udp == kInvalidSocket) {
        return start_failure(error);
    }
    r.tun = tun_create(o.tun_name, &error);
    if (r.tun < 0 ||
        !tun_set_address_up(o.tun_name, kServerTunnelAddress, kTunnelPrefixLength, &error) ||
        !tun_add_route(o.tun_name, o.pool_network, o.pool_prefix, &error)) {
        return start_failure(error);
    }
    log_line("listening on " + o.listen_text + ":" + std::to_string(o.port) + ", TUN " +
             o.tun_name + " 10.0.0.1/24, pool " + cidr_text(o.pool_network, o.pool_prefix) + " (" +
             std::to_string(pool_capacity(s.pool)) + " addresses), quota " +
             std::to_string(o.quota_mb) + " MB per " + std::to_string(o.reset_hours) +
             " h, ledger " + o.ledger_path + " (" + std::to_string(records.size()) + " addresses)");

    ReceiveBatch batch;
    receive_batch_init(batch, kMaxBatch, kSlotSize);
    std::vector<std::uint8_t> tun_buffer(kSlotSize);
    std::int64_t next_ledger_ns = monotonic_ns() + kLedgerEveryNs;
    bool tun_lost = false;
    for (;;) {
        ServerTime now = time_now();
        if (now.mono_ns >= server_next_deadline(s)) {
            server_tick(s, now);
        }
        if (now.mono_ns >= next_ledger_ns) {
            const bool wrote = store_usage(s, r.ledger, false) != 0;
            // Idle, with everything written, the ledger needs no turn until
            // a client is back.
            next_ledger_ns =
                wrote || !s.clients.empty() ? now.mono_ns + kLedgerEveryNs : kNoDeadline;
        }
        drain(s, r.udp, r.tun);
        const std::int64_t wait_ns = std::max<std::int64_t>(
            0, std::min(server_next_deadline(s), next_ledger_ns) - now.mono_ns);
        // Rounded up: waking a little early would only spin until the timer.
        const WaitResult w = wait_readable(
            static_cast<int>(r.udp), r.tun, r.stop,
            static_cast<int>(std::min<std::int64_t>((wait_ns + 999'999) / 1'000'000, 60'000)));
        if (w.stop && stop_signal_arrived(r.stop)) {
            break;
        }
        now = time_now();
        if (next_ledger_ns == kNoDeadline && (w.udp || w.tun)) {
            next_ledger_ns = now.mono_ns + kLedgerEveryNs;
        }
        if (w.udp) {
            for (int round = 0; round < kUdpRounds; ++round) {
                if (!udp_receive_batch(r.udp, batch) || batch.datagrams.empty()) {
                    break;
                }
                for (const ReceivedDatagram& d : batch.datagrams) {
                    if (d.truncated) {
                        ++s.stats.drops[static_cast<std::size_t>(Drop::oversize)];
                        continue;
                    }
                    server_receive_datagram(s, d.from, d.local_address, d.data, d.size, now);
                }
                drain(s, r.udp, r.tun);
                if (batch.datagrams.size() < kMaxBatch) {
                    break;
                }
            }
        }
        if (w.tun) {
            for (std::size_t i = 0; i < kTunBurst; ++i) {
                const std::int64_t n = tun_read(r.tun, tun_buffer.data(), tun_buffer.size());
                if (n < 0) {
                    // The interface was taken away under the server (it would
                    // report readable forever): nothing more can be carried.
                    tun_lost = true;
                    break;
                }
                if (n == 0) {
                    break;
                }
                server_receive_tun_packet(s, tun_buffer.data(), static_cast<std::size_t>(n), now);
            }
            drain(s, r.udp, r.tun);
            if (tun_lost) {
                log_line("TUN " + o.tun_name + " is gone; stopping");
                break;
            }
        }
    }

    log_line("stopping");
    store_usage(s, r.ledger, true);
    // What the last write left out is lost with the process: the exit code
    // says so to whatever supervises the server.
    const bool saved = server_take_usage(s).empty();
    server_log_stats(s, time_now());
    server_release(s);
    // The kernel removes the TUN with its last descriptor: closed here, before
    // the line that says so, not later with the other resources.
    tun_close(r.tun);
    r.tun = -1;
    log_line(std::string("stopped; TUN ") + o.tun_name + " removed" +
             (saved ? "" : "; the ledger misses the last usage"));
    return saved && !tun_lost ? 0 : 1;
}

}  // namespace tarn
