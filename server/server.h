#pragma once
// The server's state and its reactions, with no system call of its own: a
// datagram from a client, a packet from the TUN, and the passing of time each
// go in through one function, and what must be sent to clients or written to
// the TUN comes out in two queues that the event loop drains. Time is given
// by the caller, so every rule about it can be driven without waiting.

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/sockets.h"
#include "server/address_pool.h"
#include "server/cipher_cache.h"
#include "server/key_limiter.h"
#include "server/ledger.h"
#include "server/quota.h"

namespace tarn {

struct ServerTime {
    std::int64_t mono_ns = 0;  // monotonic: liveness and timers
    std::int64_t wall_s = 0;   // wall clock: quota windows, which outlive the process
};

inline constexpr std::int64_t kSecondNs = 1'000'000'000;
inline constexpr std::int64_t kForgetAfterNs = 60 * kSecondNs;
inline constexpr std::int64_t kOnlineWithinNs = 30 * kSecondNs;
inline constexpr std::int64_t kUserCountEveryNs = 2 * kSecondNs;
inline constexpr std::int64_t kStatsEveryNs = 30 * kSecondNs;
inline constexpr std::int64_t kSweepEveryNs = 1 * kSecondNs;

struct ServerSettings {
    QuotaRules quota;
    std::uint32_t pool_network = 0x0A090000;  // host byte order
    std::uint8_t pool_prefix = 16;
    KeyLimiterConfig key_limits;
};

// Why a datagram or packet was dropped.
enum class Drop : std::uint8_t {
    no_session,         // not a key, from an endpoint without a session
    undecryptable,      // from a session endpoint, fails the packet cipher
    key_limited,        // a key attempt over its source's allowance
    key_limited_total,  // a key attempt over the server's allowance
    bad_key,            // a key datagram that does not unwrap to 32 bytes
    cipher_failure,     // a key that the packet cipher would not take
    pool_exhausted,     // a new client with no pool address left
    truncated,
    version,
    header_length,
    total_length,
    header_checksum,
    bad_source,        // a client's packet not from 10.0.0.2
    client_to_client,  // addressed to another client's pool address
    not_a_packet,      // a plaintext that is neither a packet nor a usage report
    quota,             // from or to a used-up address
    no_client,         // from the TUN, for no client's pool address
    tun_bad_header,    // from the TUN, header does not check out
    encrypt_failure,
    oversize,       // longer than a receive slot
    tiny_fragment,  // TCP cut before its checksum
    kinds_,
};
const char* drop_name(Drop d);

struct Client {
    Ipv4Endpoint endpoint;             // network byte order
    std::uint32_t local_address = 0;   // where it sends to, network byte order
    std::uint32_t client_address = 0;  // its IP, host byte order
    std::uint32_t pool_address = 0;    // host byte order
    SharedCipher* cipher = nullptr;
    std::int64_t last_heard_ns = 0;
};

struct OutDatagram {
    Ipv4Endpoint to;
    std::uint32_t from_address = 0;  // network byte order; 0: the system chooses
    std::vector<std::uint8_t> bytes;
};

struct ServerStats {
    std::array<std::uint64_t, static_cast<std::size_t>(Drop::kinds_)> drops{};
    std::uint64_t packets_up = 0;
    std::uint64_t packets_down = 0;
    std::uint64_t bytes_up = 0;
    std::uint64_t bytes_down = 0;
    std::uint64_t keys_accepted = 0;
};

struct Server {
    ServerSettings settings;
    EVP_PKEY* private_key = nullptr;  // not owned
    std::size_t key_datagram_size = 0;
    std::unordered_map<std::uint64_t, Client> clients;         // by endpoint
    std::unordered_map<std::uint32_t, std::uint64_t> by_pool;  // pool address to endpoint
    std::unordered_map<std::uint32_t, UsageAccount> accounts;  // by client address
    CipherCache ciphers;
    AddressPool pool;
    KeyLimiter limiter;
    ServerStats stats;
    std::vector<OutDatagram> to_clients;
    std::vector<std::vector<std::uint8_t>> to_tun;
    std::int64_t next_user_count_ns = 0;
    std::int64_t next_stats_ns = 0;
    std::int64_t next_sweep_ns = 0;
    bool timers_started = false;
};

// False with `*error` when the pool does not make sense.
bool server_init(Server& server, const ServerSettings& settings, EVP_PKEY* private_key,
                 std::string* error);
// Forgets every client and closes every cipher.
void server_release(Server& server);

// Usage as the ledger holds it, read at start.
void server_load_usage(Server& server, const std::vector<LedgerRecord>& records);
// Every account changed since the last call (all of them with `all`), marked
// clean. What the caller fails to store it hands back with server_mark_dirty.
std::vector<LedgerRecord> server_take_usage(Server& server, bool all = false);
void server_mark_dirty(Server& server, const std::vector<LedgerRecord>& records);

// One datagram from `from`, sent to `local_address` (network byte order).
void server_receive_datagram(Server& server, const Ipv4Endpoint& from, std::uint32_t local_address,
                             const std::uint8_t* data, std::size_t size, const ServerTime& now);
// One packet read from the TUN; rewritten in place on its way.
void server_receive_tun_packet(Server& server, std::uint8_t* packet, std::size_t size,
                               const ServerTime& now);
// Runs what is due: user counts, forgetting silent clients, the statistics line.
void server_tick(Server& server, const ServerTime& now);
// When server_tick next has something to do (monotonic ns); with no client,
// only the statistics line is due.
std::int64_t server_next_deadline(const Server& server);
// The statistics line: drops by kind, clients, and their usage.
void server_log_stats(const Server& server, const ServerTime& now);
// Clients heard from within the last 30 s whose address is not used up.
std::int64_t server_users_online(const Server& server, const ServerTime& now);

}  // namespace tarn
