/*
 * Holds the server's logic with no sockets of its own: server_receive_datagram takes what a client
 * sent, server_receive_tun_packet takes what the tunnel device gave, and both append their results
 * to to_clients or to_tun for the caller to send. Clients are keyed by endpoint, by_pool maps each
 * leased pool address back to that key, and accounts meters traffic per client address, so several
 * endpoints from one address share one allowance. server_tick runs the sweep, user counts and
 * statistics on now.mono_ns, while quota windows follow now.wall_s; the ledger functions copy
 * accounts in and out.
 */
#include "server/server.h"

#include <algorithm>
#include <cstring>

#include "control/server_datagrams.h"
#include "core/packet_cipher.h"
#include "server/ipv4_packet.h"
#include "server/key_directory.h"
#include "server/log.h"

namespace tarn {

namespace {

// Names in Drop's order, used as indices by drop_name and the statistics line; the static_assert
// checks only the count, not the order.
constexpr const char* kDropNames[] = {
    "no_session",     "undecryptable",   "key_limited",    "key_limited_total", "bad_key",
    "cipher_failure", "pool_exhausted",  "truncated",      "version",           "header_length",
    "total_length",   "header_checksum", "bad_source",     "client_to_client",  "not_a_packet",
    "quota",          "no_client",       "tun_bad_header", "encrypt_failure",   "oversize",
    "tiny_fragment",
};
static_assert(std::size(kDropNames) == static_cast<std::size_t>(Drop::kinds_));

void count(Server& s, Drop d) {
    ++s.stats.drops[static_cast<std::size_t>(d)];
}

// An address kept in network byte order, as a host-order number.
std::uint32_t host_order(std::uint32_t network_order) {
    // Copies the four bytes out in memory order, first byte highest, so the result does not depend
    // on the host's endianness.
    std::uint8_t b[4];
    std::memcpy(b, &network_order, 4);
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
           b[3];
}
// Same for a port: the bytes 0x15 0xB3 give 5555.
std::uint16_t host_port(std::uint16_t network_order) {
    std::uint8_t b[2];
    std::memcpy(b, &network_order, 2);
    return static_cast<std::uint16_t>((b[0] << 8) | b[1]);
}

// Packs the 32-bit address above the 16-bit port, so each endpoint gets a distinct 48-bit key;
// both stay in network order, which only needs to be consistent.
std::uint64_t endpoint_key(const Ipv4Endpoint& e) {
    return (std::uint64_t{e.address} << 16) | e.port;
}

std::string endpoint_text(const Ipv4Endpoint& e) {
    return address_text(host_order(e.address)) + ":" + std::to_string(host_port(e.port));
}

std::string client_text(const Client& c) {
    return endpoint_text(c.endpoint) + " (" + address_text(c.pool_address) + ")";
}

// Unencrypted: the text goes out as raw bytes, from the local address the client last used.
void send_text(Server& s, const Client& c, const std::string& text) {
    s.to_clients.push_back(OutDatagram{c.endpoint, c.local_address,
                                       std::vector<std::uint8_t>(text.begin(), text.end())});
}

// On failure nothing is queued and the drop is counted.
void send_encrypted(Server& s, const Client& c, const std::uint8_t* data, std::size_t size) {
    auto datagram = encrypt_packet(c.cipher->cipher, data, static_cast<std::uint32_t>(size));
    if (datagram.empty()) {
        count(s, Drop::encrypt_failure);
        return;
    }
    s.to_clients.push_back(OutDatagram{c.endpoint, c.local_address, std::move(datagram)});
}

void send_quota_status(Server& s, const Client& c, const UsageAccount& account,
                       const ServerTime& now) {
    const std::string text =
        build_quota_status(quota_figures(account, s.settings.quota, now.wall_s));
    send_encrypted(s, c, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// operator[] creates a zeroed account for an address seen for the first time; the roll makes sure
// the caller sees the current window.
UsageAccount& account_of(Server& s, std::uint32_t client_address, const ServerTime& now) {
    UsageAccount& a = s.accounts[client_address];
    quota_roll_window(a, s.settings.quota, now.wall_s);
    return a;
}

// The address has just used up its allowance: each of its clients gets one
// last quota status, and then nothing until the window resets.
void on_used_up(Server& s, std::uint32_t client_address, const UsageAccount& account,
                const ServerTime& now) {
    log_line("quota used up: " + address_text(client_address) + " moved " +
             std::to_string(account.uploaded) + " up, " + std::to_string(account.downloaded) +
             " down; silent for " +
             std::to_string(quota_figures(account, s.settings.quota, now.wall_s).reset_in) + " s");
    // Clients are keyed by endpoint, so one address can have several, and each of them gets the
    // status.
    for (const auto& [key, c] : s.clients) {
        if (c.client_address == client_address) {
            send_quota_status(s, c, account, now);
        }
    }
}

// Charges a packet to its address; on the step to used up, says so to the
// address's clients once.
bool charge(Server& s, std::uint32_t client_address, Direction direction, std::size_t bytes,
            const ServerTime& now) {
    UsageAccount& a = account_of(s, client_address, now);
    // Comparing before and after catches only the step to used up, so the log line and the
    // statuses go out once per window.
    const bool was_used_up = a.exhausted;
    const bool passes = quota_charge(a, s.settings.quota, direction, bytes, now.wall_s);
    if (!was_used_up && a.exhausted) {
        on_used_up(s, client_address, a, now);
    }
    return passes;
}

void forget(Server& s, std::unordered_map<std::uint64_t, Client>::iterator it, const char* reason) {
    Client& c = it->second;
    log_line("client departed: " + client_text(c) + ", " + reason);
    // The pool lease and the cipher are released before the erase, since c refers into the map
    // element that the erase destroys.
    s.by_pool.erase(c.pool_address);
    pool_give_back(s.pool, c.pool_address);
    cipher_release(s.ciphers, c.cipher);
    s.clients.erase(it);
}

void key_attempt(Server& s, const Ipv4Endpoint& from, std::uint32_t local_address,
                 const std::uint8_t* data, std::size_t size, const ServerTime& now) {
    const std::uint32_t client_address = host_order(from.address);
    // The per-source refusal counter tells which limit refused: if it moved, the source was over
    // its own limit; otherwise it was the overall one.
    const std::uint64_t before_source = s.limiter.refused_per_source;
    if (!key_attempt_allowed(s.limiter, client_address, now.mono_ns)) {
        count(s, s.limiter.refused_per_source != before_source ? Drop::key_limited
                                                               : Drop::key_limited_total);
        return;
    }
    const std::vector<std::uint8_t> key = unwrap_session_key(s.private_key, data, size);
    if (key.size() != 32) {
        count(s, Drop::bad_key);
        return;
    }
    const char* failure = nullptr;
    // Each path that does not keep the cipher releases it, as the pool-exhausted branch below
    // does.
    SharedCipher* cipher = cipher_acquire(s.ciphers, key.data(), &failure);
    if (cipher == nullptr) {
        count(s, Drop::cipher_failure);
        log_line("cannot open a cipher for " + endpoint_text(from) + ": " +
                 (failure != nullptr ? failure : "?"));
        return;
    }
    const std::uint64_t id = endpoint_key(from);
    auto it = s.clients.find(id);
    const bool renewal = it != s.clients.end();
    if (!renewal) {
        const auto pool_address = pool_take(s.pool);
        if (!pool_address) {
            cipher_release(s.ciphers, cipher);
            count(s, Drop::pool_exhausted);
            log_line("client refused: " + endpoint_text(from) + ", no pool address left");
            return;
        }
        Client c;
        c.endpoint = from;
        c.client_address = client_address;
        c.pool_address = *pool_address;
        c.cipher = cipher;
        it = s.clients.emplace(id, c).first;
        // by_pool is filled alongside, so packets from the tunnel device for this pool address
        // find the client.
        s.by_pool[c.pool_address] = id;
        log_line("client arrived: " + client_text(it->second));
    } else {
        // A renewal keeps the endpoint's pool address and swaps only the cipher, releasing the old
        // one.
        cipher_release(s.ciphers, it->second.cipher);
        it->second.cipher = cipher;
    }
    // Replies leave from the local address the key came to, on a renewal as well.
    it->second.local_address = local_address;
    it->second.last_heard_ns = now.mono_ns;
    ++s.stats.keys_accepted;
    log_line("client key: " + client_text(it->second) +
             (renewal ? ", session renewed" : ", session opened"));
}

void client_packet(Server& s, Client& c, std::vector<std::uint8_t>&& packet,
                   const ServerTime& now) {
    switch (check_ipv4_header(packet.data(), packet.size())) {
        case HeaderFault::none:
            break;
        case HeaderFault::truncated:
            return count(s, Drop::truncated);
        case HeaderFault::version:
            return count(s, Drop::version);
        case HeaderFault::header_length:
            return count(s, Drop::header_length);
        case HeaderFault::total_length:
            return count(s, Drop::total_length);
        case HeaderFault::header_checksum:
            return count(s, Drop::header_checksum);
        case HeaderFault::tiny_fragment:
            return count(s, Drop::tiny_fragment);
    }
    // Every client sends from the same fixed tunnel address; anything else is refused before it is
    // charged.
    if (ipv4_source(packet.data()) != kClientTunnelAddress) {
        return count(s, Drop::bad_source);
    }
    // Destinations inside the pool are other clients, which this path does not serve.
    if (pool_covers(s.pool, ipv4_destination(packet.data()))) {
        return count(s, Drop::client_to_client);
    }
    // Charged at full packet size before the rewrite; a refused packet is neither counted in the
    // statistics nor queued.
    if (!charge(s, c.client_address, Direction::up, packet.size(), now)) {
        return count(s, Drop::quota);
    }
    // The source becomes the client's pool address, the address by_pool maps back to this client
    // when replies come from the tunnel device.
    map_source(packet.data(), packet.size(), c.pool_address);
    ++s.stats.packets_up;
    s.stats.bytes_up += packet.size();
    s.to_tun.push_back(std::move(packet));
}

void usage_report(Server& s, const Client& c, const UsageReport& report, const ServerTime& now) {
    UsageAccount& a = account_of(s, c.client_address, now);
    // The client's figures count other things (whole datagrams, drops of its
    // own limiter): worth a look beside ours, never used for metering.
    log_line("usage report: " + client_text(c) + " says up " + std::to_string(report.uploaded) +
             ", down " + std::to_string(report.downloaded) + "; metered up " +
             std::to_string(a.uploaded) + ", down " + std::to_string(a.downloaded));
    // Every report is answered with the server's own quota status.
    send_quota_status(s, c, a, now);
}

}  // namespace

// Out-of-range values give "?" instead of reading past the table.
const char* drop_name(Drop d) {
    const auto i = static_cast<std::size_t>(d);
    return i < std::size(kDropNames) ? kDropNames[i] : "?";
}

bool server_init(Server& s, const ServerSettings& settings, EVP_PKEY* private_key,
                 std::string* error) {
    s.settings = settings;
    s.private_key = private_key;
    // Key datagrams must be exactly the size in bytes that the private key reports; with no key it
    // is 0.
    s.key_datagram_size =
        private_key != nullptr ? static_cast<std::size_t>(EVP_PKEY_get_size(private_key)) : 0;
    // The limiter is reset before its limits are set, so a second init starts with no history.
    s.limiter = KeyLimiter{};
    s.limiter.config = settings.key_limits;
    if (!pool_init(s.pool, settings.pool_network, settings.pool_prefix)) {
        *error = "the pool " + address_text(settings.pool_network) + "/" +
                 std::to_string(settings.pool_prefix) + " is not a usable network";
        return false;
    }
    // The pool must lie outside the network of the server's tunnel address.
    if (networks_overlap(settings.pool_network, settings.pool_prefix, kServerTunnelAddress,
                         kTunnelPrefixLength)) {
        *error = "the pool " + address_text(settings.pool_network) + "/" +
                 std::to_string(settings.pool_prefix) + " overlaps the tunnel's 10.0.0.0/24";
        return false;
    }
    return true;
}

void server_release(Server& s) {
    s.clients.clear();
    s.by_pool.clear();
    // The cipher cache is cleared after the clients that pointed into it.
    cipher_cache_clear(s.ciphers);
}

// Loaded accounts start with dirty false, since they already match the ledger; an address already
// present is overwritten.
void server_load_usage(Server& s, const std::vector<LedgerRecord>& records) {
    for (const LedgerRecord& r : records) {
        UsageAccount a;
        a.window_start = r.window_start;
        a.uploaded = r.uploaded;
        a.downloaded = r.downloaded;
        a.exhausted = r.exhausted;
        s.accounts[r.address] = a;
    }
}

// Taking a record clears its dirty flag; if the write then fails, server_mark_dirty sets it again
// so the next take retries. With all set, every account is returned.
std::vector<LedgerRecord> server_take_usage(Server& s, bool all) {
    std::vector<LedgerRecord> out;
    for (auto& [address, a] : s.accounts) {
        if (a.dirty || all) {
            out.push_back(
                LedgerRecord{address, a.window_start, a.uploaded, a.downloaded, a.exhausted});
            a.dirty = false;
        }
    }
    return out;
}

void server_mark_dirty(Server& s, const std::vector<LedgerRecord>& records) {
    for (const LedgerRecord& r : records) {
        // Records whose address has no account here are skipped.
        const auto it = s.accounts.find(r.address);
        if (it != s.accounts.end()) {
            it->second.dirty = true;
        }
    }
}

void server_receive_datagram(Server& s, const Ipv4Endpoint& from, std::uint32_t local_address,
                             const std::uint8_t* data, std::size_t size, const ServerTime& now) {
    const std::uint32_t client_address = host_order(from.address);
    // A used-up address is not served and not heard: not even a new key.
    if (const auto a = s.accounts.find(client_address); a != s.accounts.end()) {
        // The window is rolled first, so an address whose window has ended gets through again.
        quota_roll_window(a->second, s.settings.quota, now.wall_s);
        if (a->second.exhausted) {
            return count(s, Drop::quota);
        }
    }
    const auto it = s.clients.find(endpoint_key(from));
    if (it == s.clients.end()) {
        // An unknown endpoint can only be opening a session, so any other size is dropped without
        // trying to unwrap it.
        if (size != s.key_datagram_size) {
            return count(s, Drop::no_session);
        }
        return key_attempt(s, from, local_address, data, size, now);
    }
    Client& c = it->second;
    // A 224- to 239-byte payload also makes a 256-byte datagram: the packet
    // cipher goes first, and only what fails there may be a new key.
    std::vector<std::uint8_t> plaintext =
        decrypt_packet(c.cipher->cipher, data, static_cast<std::uint32_t>(size));
    if (plaintext.empty()) {
        if (size == s.key_datagram_size) {
            return key_attempt(s, from, local_address, data, size, now);
        }
        return count(s, Drop::undecryptable);
    }
    c.last_heard_ns = now.mono_ns;
    c.local_address = local_address;
    // The top four bits of an IP packet's first byte are its version; plaintext is non-empty here.
    if ((plaintext[0] >> 4) == 4) {
        return client_packet(s, c, std::move(plaintext), now);
    }
    // Anything that is not IPv4 may still be a usage report; the rest is counted as not a packet.
    if (const auto report = read_usage_report(plaintext.data(), plaintext.size())) {
        return usage_report(s, c, *report, now);
    }
    count(s, Drop::not_a_packet);
}

void server_receive_tun_packet(Server& s, std::uint8_t* packet, std::size_t size,
                               const ServerTime& now) {
    // Packets from the tunnel device get the same header check, under one drop kind.
    if (check_ipv4_header(packet, size) != HeaderFault::none) {
        return count(s, Drop::tun_bad_header);
    }
    const auto owner = s.by_pool.find(ipv4_destination(packet));
    if (owner == s.by_pool.end()) {
        return count(s, Drop::no_client);
    }
    // by_pool entries are added and erased together with their clients in key_attempt and forget.
    const Client& c = s.clients.at(owner->second);
    if (!charge(s, c.client_address, Direction::down, size, now)) {
        return count(s, Drop::quota);
    }
    // The destination is rewritten to the fixed client tunnel address, undoing the source rewrite
    // made on the way up.
    map_destination(packet, size, kClientTunnelAddress);
    ++s.stats.packets_down;
    s.stats.bytes_down += size;
    send_encrypted(s, c, packet, size);
}

std::int64_t server_users_online(const Server& s, const ServerTime& now) {
    std::int64_t n = 0;
    for (const auto& [key, c] : s.clients) {
        const auto a = s.accounts.find(c.client_address);
        const bool used_up = a != s.accounts.end() && a->second.exhausted;
        // Counts endpoints, not addresses: a client counts when heard within kOnlineWithinNs and
        // its address is not used up.
        if (!used_up && now.mono_ns - c.last_heard_ns < kOnlineWithinNs) {
            ++n;
        }
    }
    return n;
}

void server_tick(Server& s, const ServerTime& now) {
    // The first tick sets each timer relative to its own now; until then server_next_deadline
    // returns 0.
    if (!s.timers_started) {
        s.timers_started = true;
        s.next_user_count_ns = now.mono_ns + kUserCountEveryNs;
        s.next_stats_ns = now.mono_ns + kStatsEveryNs;
        s.next_sweep_ns = now.mono_ns + kSweepEveryNs;
    }
    if (now.mono_ns >= s.next_sweep_ns) {
        s.next_sweep_ns = now.mono_ns + kSweepEveryNs;
        for (auto it = s.clients.begin(); it != s.clients.end();) {
            // next is taken before forget, since erasing from an unordered_map invalidates only
            // the erased iterator.
            const auto next = std::next(it);
            if (now.mono_ns - it->second.last_heard_ns >= kForgetAfterNs) {
                forget(s, it, "silent for 60 s");
            }
            it = next;
        }
        // Rolling every account here resets ended windows and marks them dirty even for addresses
        // that send nothing.
        for (auto& [address, a] : s.accounts) {
            quota_roll_window(a, s.settings.quota, now.wall_s);
        }
    }
    if (now.mono_ns >= s.next_user_count_ns) {
        s.next_user_count_ns = now.mono_ns + kUserCountEveryNs;
        const std::string text = build_user_count(server_users_online(s, now));
        for (const auto& [key, c] : s.clients) {
            const auto a = s.accounts.find(c.client_address);
            // Used-up addresses hear nothing, not even the count, which is the same text for every
            // client.
            if (a == s.accounts.end() || !a->second.exhausted) {
                send_text(s, c, text);
            }
        }
    }
    if (now.mono_ns >= s.next_stats_ns) {
        s.next_stats_ns = now.mono_ns + kStatsEveryNs;
        // The key limiter is swept on the statistics interval.
        key_limiter_sweep(s.limiter, now.mono_ns);
        server_log_stats(s, now);
    }
}

std::int64_t server_next_deadline(const Server& s) {
    if (!s.timers_started) {
        return 0;
    }
    // With no client there is nobody to count for, tell or forget: only the
    // statistics line wakes the server.
    if (s.clients.empty()) {
        return s.next_stats_ns;
    }
    return std::min({s.next_user_count_ns, s.next_stats_ns, s.next_sweep_ns});
}

void server_log_stats(const Server& s, const ServerTime& now) {
    std::string line = "stats: " + std::to_string(s.clients.size()) + " clients, " +
                       std::to_string(server_users_online(s, now)) + " online; forwarded " +
                       std::to_string(s.stats.packets_up) + " packets (" +
                       std::to_string(s.stats.bytes_up) + " B) up, " +
                       std::to_string(s.stats.packets_down) + " packets (" +
                       std::to_string(s.stats.bytes_down) + " B) down; keys " +
                       std::to_string(s.stats.keys_accepted) + "; dropped";
    bool any = false;
    // Only non-zero drop kinds are listed, by name; when there are none, the line ends in "none".
    for (std::size_t i = 0; i < s.stats.drops.size(); ++i) {
        if (s.stats.drops[i] != 0) {
            line += std::string(any ? ", " : " ") + kDropNames[i] + "=" +
                    std::to_string(s.stats.drops[i]);
            any = true;
        }
    }
    line += any ? "" : " none";
    log_line(line);
    for (const auto& [key, c] : s.clients) {
        const auto a = s.accounts.find(c.client_address);
        // A client whose address has no account is shown with zero figures.
        const UsageAccount usage = a != s.accounts.end() ? a->second : UsageAccount{};
        log_line("client " + client_text(c) + ": up " + std::to_string(usage.uploaded) + ", down " +
                 std::to_string(usage.downloaded) + (usage.exhausted ? ", used up" : "") +
                 ", last heard " + std::to_string((now.mono_ns - c.last_heard_ns) / kSecondNs) +
                 " s ago");
    }
}

}  // namespace tarn
