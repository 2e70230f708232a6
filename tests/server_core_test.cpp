// The server's reactions driven directly, with a real RSA key, the real
// packet cipher and the client's own control-datagram code, and time given by
// the test: sessions, mapping, user counts, forgetting, the pool, the quota
// and its window, the key-attempt limiter, and the ledger's SQLite file.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "control/control_datagrams.h"
#include "control/server_datagrams.h"
#include "core/packet_cipher.h"
#include "server/ipv4_packet.h"
#include "server/ledger.h"
#include "server/log.h"
#include "server/server.h"
#include "tests/support/test_support.h"
#include "tests/support/udp_packet.h"

namespace tarn {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::udp_packet;

// A static local, so the RSA pair is generated once, on first call, and shared by every Server
// built and every key wrapped in this test binary.
EVP_PKEY* server_key() {
    static EVP_PKEY* key = EVP_RSA_gen(2048);
    return key;
}

// Makes the key datagram a client sends: the raw session key encrypted to the server's public half
// with RSA-OAEP. With a 2048-bit key the result is 256 bytes, the size the tests below treat as a
// key datagram. If any setup step fails, it returns an empty vector.
Bytes wrap(const std::uint8_t* key, std::size_t size) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(server_key(), nullptr);
    std::size_t n = 0;
    Bytes out;
    if (EVP_PKEY_encrypt_init(ctx) > 0 &&
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) > 0 &&
        EVP_PKEY_encrypt(ctx, nullptr, &n, key, size) > 0) {
        out.resize(n);
        EVP_PKEY_encrypt(ctx, out.data(), &n, key, size);
        // The second call stores the length actually written in n, and the vector is trimmed to
        // it.
        out.resize(n);
    }
    EVP_PKEY_CTX_free(ctx);
    return out;
}

// Lays a host-order value out in memory most significant byte first, whatever the machine's byte
// order. For example, 0xC0000201 becomes the bytes C0 00 02 01. TestClient endpoints and the local
// address handed to the server are stored this way.
std::uint32_t net(std::uint32_t host) {
    std::uint8_t b[4] = {static_cast<std::uint8_t>(host >> 24),
                         static_cast<std::uint8_t>(host >> 16),
                         static_cast<std::uint8_t>(host >> 8), static_cast<std::uint8_t>(host)};
    std::uint32_t v;
    std::memcpy(&v, b, 4);
    return v;
}
std::uint16_t net16(std::uint16_t host) {
    std::uint8_t b[2] = {static_cast<std::uint8_t>(host >> 8), static_cast<std::uint8_t>(host)};
    std::uint16_t v;
    std::memcpy(&v, b, 2);
    return v;
}

constexpr std::uint32_t kInternet = 0xCB007102;  // 203.0.113.2
// Passed as the destination of every datagram the fixture delivers; sent_to checks that each reply
// leaves from it.
constexpr std::uint32_t kLocal = 0xC0000201;     // 192.0.2.1, where clients send

// A client endpoint with its own packet cipher. The key defaults to session_key. The cipher is set
// up only by open, either directly or through connect, so seal and open_datagram need one of those
// first.
struct TestClient {
    Ipv4Endpoint endpoint;
    PacketCipher cipher;
    std::array<std::uint8_t, 32> key = session_key;
    TestClient(std::uint32_t address, std::uint16_t port) {
        endpoint.address = net(address);
        endpoint.port = net16(port);
    }
    ~TestClient() { release_cipher(cipher); }
    // Replaces the key and reopens the cipher. Releasing first lets connect call open again on a
    // client a test has already opened. On failure, ASSERT_TRUE returns only from this method.
    void open(const std::array<std::uint8_t, 32>& k = session_key) {
        key = k;
        release_cipher(cipher);
        ASSERT_TRUE(open_cipher(cipher, key.data(), 32, nullptr));
    }
    Bytes seal(const Bytes& plain) const {
        return encrypt_packet(cipher, plain.data(), static_cast<std::uint32_t>(plain.size()));
    }
    Bytes open_datagram(const Bytes& d) const {
        return decrypt_packet(cipher, d.data(), static_cast<std::uint32_t>(d.size()));
    }
};

// One Server driven synchronously. Time moves only through advance, and every log line the server
// writes is captured in `log` for assertions.
struct ServerCore : ::testing::Test {
    Server s;
    // Monotonic time starts at 1000 s and wall time at 1,800,000,000 s. advance moves both by the
    // same amount.
    ServerTime now{1'000 * kSecondNs, 1'800'000'000};
    std::vector<std::string> log;

    void SetUp() override {
        // The sink is installed before init so startup lines are captured too. TearDown removes it
        // after server_release, so no later log call reaches a destroyed fixture.
        set_log_sink([this](const std::string& line) { log.push_back(line); });
        init({});
    }
    void TearDown() override {
        server_release(s);
        set_log_sink(nullptr);
    }
    // Releases any earlier server and builds a fresh one, so a test can re-init with its own
    // settings after SetUp's default init. The tick at the end runs at `now` before any datagram
    // arrives.
    void init(ServerSettings settings) {
        server_release(s);
        s = Server{};
        std::string error;
        ASSERT_TRUE(server_init(s, settings, server_key(), &error)) << error;
        server_tick(s, now);
    }
    // Each call is exactly one server_tick. Counts of periodic messages in the tests therefore
    // follow the number of advance calls, e.g. the loops stepping 2 s at a time.
    void advance(std::int64_t seconds) {
        now.mono_ns += seconds * kSecondNs;
        now.wall_s += seconds;
        server_tick(s, now);
    }
    void from(const TestClient& c, const Bytes& datagram) {
        server_receive_datagram(s, c.endpoint, net(kLocal), datagram.data(), datagram.size(), now);
    }
    // Opens c's cipher with its current key, then sends that key wrapped to the server, as a new
    // or renewing client does. Answers stay queued in s.to_clients until sent_to takes them.
    void connect(TestClient& c) {
        c.open(c.key);
        from(c, wrap(c.key.data(), 32));
    }
    // Drop values index the stats.drops array directly.
    std::uint64_t drops(Drop d) const { return s.stats.drops[static_cast<std::size_t>(d)]; }
    // What went to `c`, taken out of the queue.
    std::vector<Bytes> sent_to(const TestClient& c) {
        std::vector<Bytes> out;
        // erase_if both collects and removes the matching datagrams, so a later call sees only
        // what was queued since. Tests also call sent_to just to discard.
        std::erase_if(s.to_clients, [&](OutDatagram& d) {
            if (d.to.address != c.endpoint.address || d.to.port != c.endpoint.port) {
                return false;
            }
            EXPECT_EQ(d.from_address, net(kLocal));
            out.push_back(std::move(d.bytes));
            return true;
        });
        return out;
    }
    // The quota status messages among what went to `c`, as the client reads them.
    std::vector<QuotaFigures> statuses_to(const TestClient& c) {
        std::vector<QuotaFigures> out;
        for (const Bytes& d : sent_to(c)) {
            // A fresh SessionState for each datagram, so each status is read on its own. Because
            // sent_to empties c's queue, any user count queued alongside is gone for a later
            // user_counts_to.
            SessionState probe;
            const Bytes plain = c.open_datagram(d);
            if (!plain.empty() && apply_quota_status(probe, plain.data(), plain.size())) {
                out.push_back({probe.quota_remaining.load(), probe.quota_total_uploaded.load(),
                               probe.quota_total_downloaded.load(), probe.quota_reset_in.load()});
            }
        }
        return out;
    }
    std::vector<std::int32_t> user_counts_to(const TestClient& c) {
        // Counts are read straight from the raw datagram bytes, with no decryption. Like
        // statuses_to, this consumes everything queued for c.
        std::vector<std::int32_t> out;
        for (const Bytes& d : sent_to(c)) {
            SessionState probe;
            if (read_user_count(probe, d.data(), d.size())) {
                out.push_back(probe.users_online.load());
            }
        }
        return out;
    }
    // Finds c's client entry by endpoint. Returns 0 when there is none, which the tests read as
    // "no address given".
    std::uint32_t pool_address_of(const TestClient& c) {
        for (const auto& [key, client] : s.clients) {
            if (client.endpoint.address == c.endpoint.address &&
                client.endpoint.port == c.endpoint.port) {
                return client.pool_address;
            }
        }
        return 0;
    }
    // An encrypted usage report with zero figures. The tests use it to keep a client heard and to
    // draw one quota status in reply.
    void report(const TestClient& c) {
        const std::string text = build_usage_report(0, 0);
        from(c, c.seal(Bytes(text.begin(), text.end())));
    }
};

TEST_F(ServerCore, PacketsCrossBothWaysMappedAndMetered) {
    TestClient a(0xC6336401, 40000);  // 198.51.100.1
    connect(a);
    const std::uint32_t pool = pool_address_of(a);
    ASSERT_NE(pool, 0u);
    EXPECT_EQ(s.stats.keys_accepted, 1u);

    // The client sends from its tunnel address; the server must rewrite the source to the pool
    // address it handed out.
    const Bytes up = udp_packet(kClientTunnelAddress, kInternet, 1400);
    from(a, a.seal(up));
    ASSERT_EQ(s.to_tun.size(), 1u);
    EXPECT_EQ(ipv4_source(s.to_tun[0].data()), pool);
    EXPECT_EQ(ipv4_destination(s.to_tun[0].data()), kInternet);
    EXPECT_EQ(check_ipv4_header(s.to_tun[0].data(), s.to_tun[0].size()), HeaderFault::none);
    s.to_tun.clear();

    // A reply addressed to the pool address must reach a, with its destination rewritten back to
    // kClientTunnelAddress.
    Bytes down = udp_packet(kInternet, pool, 600);
    server_receive_tun_packet(s, down.data(), down.size(), now);
    const auto datagrams = sent_to(a);
    ASSERT_EQ(datagrams.size(), 1u);
    const Bytes delivered = a.open_datagram(datagrams[0]);
    ASSERT_EQ(delivered.size(), 600u);
    EXPECT_EQ(ipv4_destination(delivered.data()), kClientTunnelAddress);
    EXPECT_EQ(check_ipv4_header(delivered.data(), delivered.size()), HeaderFault::none);

    // The figures are the plaintext packets, nothing of the control traffic.
    report(a);
    const auto status = statuses_to(a);
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(status[0].total_uploaded, 1400u);
    EXPECT_EQ(status[0].total_downloaded, 600u);
    // The default allowance is 500 MiB, less 1400 up and 600 down, i.e. 2000 bytes. The default
    // window is four hours.
    EXPECT_EQ(status[0].remaining, (500ull << 20) - 2000);
    EXPECT_EQ(status[0].reset_in, 4 * 3600);
    advance(50);
    report(a);
    const auto later = statuses_to(a);
    ASSERT_EQ(later.size(), 1u);
    // reset_in follows wall time: 50 s later it reads 14400 - 50 = 14350.
    EXPECT_EQ(later[0].reset_in, 4 * 3600 - 50);
}

TEST_F(ServerCore, WhatDoesNotCheckOutIsDroppedAndCountedByKind) {
    TestClient a(0xC6336401, 40000);
    TestClient b(0xC6336402, 40000);
    connect(a);
    connect(b);
    const std::uint32_t pool_b = pool_address_of(b);
    // The stranger never sent a key, so even a well-formed sealed packet counts as no_session.
    TestClient stranger(0xC6336403, 1);
    stranger.open();
    from(stranger, stranger.seal(udp_packet(kClientTunnelAddress, kInternet, 100)));
    from(a, Bytes(255, 7));                                          // not whole blocks
    from(a, a.seal(udp_packet(0x0A000003, kInternet, 100)));         // not 10.0.0.2
    from(a, a.seal(udp_packet(kClientTunnelAddress, pool_b, 100)));  // another client
    Bytes bad = udp_packet(kClientTunnelAddress, kInternet, 100);
    // Bytes 2 and 3 hold the IPv4 total length. Setting the low byte to 99 makes the header
    // disagree with the 100-byte packet.
    bad[3] = 99;  // total length
    from(a, a.seal(bad));
    // Decrypts fine but is not an IPv4 packet.
    from(a, a.seal(Bytes{'{', '}'}));
    // A destination inside the pool that no client holds.
    Bytes stray = udp_packet(kInternet, 0x0A09FFFE, 100);
    server_receive_tun_packet(s, stray.data(), stray.size(), now);

    EXPECT_TRUE(s.to_tun.empty());
    EXPECT_EQ(drops(Drop::no_session), 1u);
    EXPECT_EQ(drops(Drop::undecryptable), 1u);
    EXPECT_EQ(drops(Drop::bad_source), 1u);
    EXPECT_EQ(drops(Drop::client_to_client), 1u);
    EXPECT_EQ(drops(Drop::total_length), 1u);
    EXPECT_EQ(drops(Drop::not_a_packet), 1u);
    EXPECT_EQ(drops(Drop::no_client), 1u);
    // 30 s later the statistics line is logged, carrying the drop counts by name.
    advance(30);
    const auto line = std::find_if(log.begin(), log.end(),
                                   [](const std::string& l) { return l.rfind("stats:", 0) == 0; });
    ASSERT_NE(line, log.end());
    EXPECT_NE(line->find("bad_source=1"), std::string::npos) << *line;
    EXPECT_NE(line->find("client_to_client=1"), std::string::npos) << *line;
}

TEST_F(ServerCore, A256ByteDatagramIsAPacketFirstAndOnlyThenANewKey) {
    TestClient a(0xC6336401, 40000);
    connect(a);
    const std::uint32_t pool = pool_address_of(a);
    // 230 bytes encrypt to 256, the key datagram's size.
    const Bytes sealed = a.seal(udp_packet(kClientTunnelAddress, kInternet, 230));
    ASSERT_EQ(sealed.size(), 256u);
    from(a, sealed);
    // A datagram of the key's size that decrypts as a packet is forwarded; keys_accepted stays at
    // 1.
    EXPECT_EQ(s.to_tun.size(), 1u);
    EXPECT_EQ(s.stats.keys_accepted, 1u);
    // A new key from the same endpoint renews the session and keeps its
    // address; the old key no longer opens its packets.
    std::array<std::uint8_t, 32> other{};
    other.fill(0x42);
    // Same endpoint as a, so this connect renews a's session rather than adding a client.
    TestClient renewed(0xC6336401, 40000);
    renewed.key = other;
    connect(renewed);
    EXPECT_EQ(s.stats.keys_accepted, 2u);
    // The lookup is by endpoint, so a and renewed find the same entry and the same address.
    EXPECT_EQ(pool_address_of(a), pool);
    from(renewed, renewed.seal(udp_packet(kClientTunnelAddress, kInternet, 100)));
    EXPECT_EQ(s.to_tun.size(), 2u);
    // Junk of the key's size from a session endpoint: neither packet nor key.
    from(a, Bytes(256, 1));
    EXPECT_EQ(drops(Drop::bad_key), 1u);
}

TEST_F(ServerCore, ClientsWithEqualKeysShareOneCipherAndOthersGetTheirOwn) {
    TestClient a(0xC6336401, 1), b(0xC6336402, 2), c(0xC6336403, 3);
    std::array<std::uint8_t, 32> other{};
    other.fill(9);
    c.key = other;
    connect(a);
    connect(b);
    connect(c);
    // a and b both use session_key and c its own, giving two cipher entries, not three.
    EXPECT_EQ(s.ciphers.entries.size(), 2u);
    for (TestClient* t : {&a, &b, &c}) {
        Bytes down = udp_packet(kInternet, pool_address_of(*t), 100);
        server_receive_tun_packet(s, down.data(), down.size(), now);
        const auto got = sent_to(*t);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(t->open_datagram(got[0]).size(), 100u);
    }
    // The last user closes the cipher.
    advance(61);
    EXPECT_TRUE(s.clients.empty());
    EXPECT_TRUE(s.ciphers.entries.empty());
}

TEST_F(ServerCore, UserCountsEveryTwoSecondsCountTheLastThirtySeconds) {
    TestClient a(0xC6336401, 1), b(0xC6336402, 2);
    connect(a);
    connect(b);
    // User counts go out every 2 s: none after 1 s, one after 2 s.
    advance(1);
    EXPECT_TRUE(user_counts_to(a).empty());
    advance(1);
    EXPECT_EQ(user_counts_to(a), std::vector<std::int32_t>{2});
    EXPECT_EQ(user_counts_to(b), std::vector<std::int32_t>{2});
    // b falls silent: after 30 s it is no longer online, but it is still a
    // client and still told, until 60 s pass.
    for (int i = 0; i < 15; ++i) {
        advance(2);
        report(a);
    }
    // Discards the counts queued during the loop, so the checks below see only the next tick's.
    sent_to(a);
    sent_to(b);
    advance(2);
    EXPECT_EQ(user_counts_to(a), std::vector<std::int32_t>{1});
    EXPECT_EQ(user_counts_to(b), std::vector<std::int32_t>{1});
    // Fourteen more 2 s steps take b past 60 s of silence, so b is forgotten while a's reports
    // keep a.
    for (int i = 0; i < 14; ++i) {
        advance(2);
        report(a);
    }
    EXPECT_EQ(s.clients.size(), 1u);
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& l) {
        return l.rfind("client departed: 198.51.100.2:2", 0) == 0;
    }));
}

TEST_F(ServerCore, PoolRunsOutAndAnAddressComesBackSixtySecondsAfterItsClientFellSilent) {
    ServerSettings small;
    small.pool_network = 0x0A090000;
    // A /29 holds eight addresses; without the network and broadcast addresses, six.
    small.pool_prefix = 29;  // six addresses
    init(small);
    std::vector<std::unique_ptr<TestClient>> clients;
    std::vector<std::uint32_t> given;
    for (std::uint16_t i = 0; i < 6; ++i) {
        clients.push_back(std::make_unique<TestClient>(0xC6336410 + i, 100));
        connect(*clients.back());
        given.push_back(pool_address_of(*clients.back()));
    }
    std::sort(given.begin(), given.end());
    EXPECT_EQ(given, (std::vector<std::uint32_t>{0x0A090001, 0x0A090002, 0x0A090003, 0x0A090004,
                                                 0x0A090005, 0x0A090006}));
    TestClient late(0xC6336420, 200);
    advance(1);
    connect(late);
    EXPECT_EQ(drops(Drop::pool_exhausted), 1u);
    EXPECT_EQ(pool_address_of(late), 0u);
    // The first client keeps talking; the others fall silent. At 59 s
    // nobody has gone; past 60 s the five silent ones have.
    for (int t = 0; t < 58; ++t) {
        advance(1);
        report(*clients[0]);
    }
    EXPECT_EQ(s.clients.size(), 6u);
    // Two more seconds, 61 s in total: the five silent clients go and their addresses return,
    // leaving one in use.
    advance(2);
    EXPECT_EQ(s.clients.size(), 1u);
    EXPECT_EQ(s.pool.in_use, 1u);
    advance(1);  // a fresh allowance for the late client's source
    connect(late);
    EXPECT_NE(pool_address_of(late), 0u);
}

TEST_F(ServerCore, AUsedUpAddressGetsOneLastStatusThenNothingUntilItsWindowEnds) {
    ServerSettings tight;
    tight.quota.allowance_bytes = 5000;
    tight.quota.window_seconds = 3600;
    init(tight);
    // a and a2 share an IP address, on different ports, so they share one quota account; other has
    // its own.
    TestClient a(0xC6336401, 1), a2(0xC6336401, 2), other(0xC6336409, 1);
    connect(a);
    connect(a2);
    connect(other);
    const Bytes packet = udp_packet(kClientTunnelAddress, kInternet, 1400);
    from(a, a.seal(packet));
    from(a2, a2.seal(packet));
    // The first packet opened the window, so the status below reports 3600 - 10 s left.
    advance(10);
    // Three packets of 1400 bytes: 4200 of the 5000 allowed.
    from(a, a.seal(packet));
    EXPECT_EQ(s.to_tun.size(), 3u);
    sent_to(a);
    sent_to(a2);
    // 4200 used: the next 1400 would pass the allowance. It is dropped and
    // both clients of the address hear "remaining 0" once.
    from(a, a.seal(packet));
    EXPECT_EQ(s.to_tun.size(), 3u);
    for (TestClient* t : {&a, &a2}) {
        const auto last = statuses_to(*t);
        ASSERT_EQ(last.size(), 1u);
        EXPECT_EQ(last[0].remaining, 0u);
        EXPECT_EQ(last[0].total_uploaded, 4200u);
        EXPECT_EQ(last[0].reset_in, 3600 - 10);
    }
    // Then silence both ways, whatever the address sends; the other
    // address is served as before.
    Bytes down = udp_packet(kInternet, pool_address_of(a), 100);
    server_receive_tun_packet(s, down.data(), down.size(), now);
    report(a);
    from(a, a.seal(udp_packet(kClientTunnelAddress, kInternet, 40)));
    // Even a new key from a gets no answer.
    connect(a);
    advance(2);
    EXPECT_TRUE(sent_to(a).empty());
    EXPECT_TRUE(sent_to(a2).empty());
    EXPECT_EQ(user_counts_to(other).back(), 1);
    from(other, other.seal(packet));
    EXPECT_EQ(s.to_tun.size(), 4u);
    // Its clients are not heard, so they are forgotten after 60 s.
    for (int i = 0; i < 31; ++i) {
        advance(2);
        report(other);
    }
    EXPECT_EQ(s.clients.size(), 1u);
    // The window ends 3600 s after the first packet: a fresh start.
    advance(3600 - 10 - 64);
    connect(a);
    from(a, a.seal(packet));
    EXPECT_EQ(s.to_tun.size(), 5u);
    report(a);
    const auto fresh = statuses_to(a);
    ASSERT_EQ(fresh.size(), 1u);
    EXPECT_EQ(fresh[0].total_uploaded, 1400u);
    // A fresh window: 5000 - 1400 = 3600 remaining, and the full 3600 s to reset.
    EXPECT_EQ(fresh[0].remaining, 3600u);
    EXPECT_EQ(fresh[0].reset_in, 3600);
    // Logged once, though many datagrams from the address arrived after the quota ran out.
    EXPECT_EQ(std::count_if(log.begin(), log.end(),
                            [](const std::string& l) {
                                return l.rfind("quota used up: 198.51.100.1", 0) == 0;
                            }),
              1);
}

TEST_F(ServerCore, KeyAttemptsAreRationedPerSourceAndInTotal) {
    ServerSettings limits;
    limits.key_limits.per_source_burst = 3;
    limits.key_limits.per_source_per_second = 1;
    limits.key_limits.total_burst = 10;
    limits.key_limits.total_per_second = 5;
    init(limits);
    const Bytes junk(256, 0x33);
    TestClient flood(0xC6336401, 1);
    // Fifty 256-byte junk datagrams from one source: the burst of 3 reaches the key check and
    // fails as bad_key, and the other 47 are refused by the per-source limit.
    for (int i = 0; i < 50; ++i) {
        from(flood, junk);
    }
    EXPECT_EQ(drops(Drop::bad_key), 3u);
    EXPECT_EQ(drops(Drop::key_limited), 47u);
    // A second later one more attempt is allowed for that source...
    advance(1);
    // One second refills one per-source attempt.
    from(flood, junk);
    EXPECT_EQ(drops(Drop::bad_key), 4u);
    // ...while many sources together meet the total allowance: 7 left after
    // the flood, 5 more for the second that passed (but never above 10), one
    // taken by the attempt above.
    for (std::uint32_t i = 0; i < 40; ++i) {
        TestClient t(0xC6330000 + i, 9);
        from(t, junk);
    }
    EXPECT_EQ(drops(Drop::bad_key), 4u + 9u);
    EXPECT_EQ(drops(Drop::key_limited_total), 31u);
    // A real client still gets in once the allowance has refilled.
    advance(2);
    TestClient real(0xC6339999, 5);
    connect(real);
    EXPECT_NE(pool_address_of(real), 0u);
}

TEST_F(ServerCore, WithNoClientOnlyTheStatisticsLineWakesTheServer) {
    // With no clients the only deadline is the statistics line, 30 s away.
    EXPECT_EQ(server_next_deadline(s), now.mono_ns + 30 * kSecondNs);
    TestClient a(0xC6336401, 1);
    connect(a);
    // Once a client exists the server wakes every second.
    EXPECT_EQ(server_next_deadline(s), now.mono_ns + 1 * kSecondNs);
    for (int i = 0; i < 61; ++i) {
        advance(1);
    }
    ASSERT_TRUE(s.clients.empty());
    // After the client is forgotten, the next wakeup is more than 20 s away, so the one-second
    // wakeups have stopped.
    EXPECT_GT(server_next_deadline(s), now.mono_ns + 20 * kSecondNs);
}

TEST(ServerPool, HandsOutEveryHostAddressOnceInRotation) {
    // Each case gives the network, the prefix, whether pool_init accepts it, and its host count.
    const struct {
        std::uint32_t network;
        std::uint8_t prefix;
        bool usable;
        std::uint32_t capacity;
    } pools[] = {
        {0x0A090000, 16, true, 65534},   {0x0A090000, 30, true, 2},  {0x0A090004, 30, true, 2},
        {0x0A090000, 31, false, 0},      {0x0A090001, 24, false, 0}, {0x0A000000, 7, false, 0},
        {0x0A000000, 8, true, 16777214},
    };
    for (const auto& p : pools) {
        AddressPool pool;
        ASSERT_EQ(pool_init(pool, p.network, p.prefix), p.usable) << p.prefix;
        if (p.usable) {
            EXPECT_EQ(pool_capacity(pool), p.capacity);
            // The first address handed out is the one just after the network address.
            EXPECT_EQ(pool_take(pool), p.network + 1);
        }
    }
    AddressPool pool;
    ASSERT_TRUE(pool_init(pool, 0xC0A80000, 29));  // .1 to .6
    std::vector<std::uint32_t> taken;
    // pool_take returns an empty optional when exhausted, which ends the loop.
    while (const auto a = pool_take(pool)) {
        taken.push_back(*a);
    }
    EXPECT_EQ(taken, (std::vector<std::uint32_t>{0xC0A80001, 0xC0A80002, 0xC0A80003, 0xC0A80004,
                                                 0xC0A80005, 0xC0A80006}));
    EXPECT_FALSE(pool_take(pool).has_value());
    // Only the first of these four calls frees an address: 6 - 1 = 5 in use.
    pool_give_back(pool, 0xC0A80003);
    pool_give_back(pool, 0xC0A80003);  // twice: no second address appears
    pool_give_back(pool, 0xC0A80007);  // the broadcast was never handed out
    pool_give_back(pool, 0x0A000001);  // outside
    EXPECT_EQ(pool.in_use, 5u);
    EXPECT_EQ(pool_take(pool), 0xC0A80003u);
    EXPECT_FALSE(pool_take(pool).has_value());
    // They come back in the pool's rotation, not in the order given back.
    pool_give_back(pool, 0xC0A80005);
    pool_give_back(pool, 0xC0A80002);
    EXPECT_EQ(pool_take(pool), 0xC0A80005u);
    EXPECT_EQ(pool_take(pool), 0xC0A80002u);
    // Overlap means one network contains the other, whether the larger one comes first or second.
    EXPECT_TRUE(networks_overlap(0x0A000000, 24, 0x0A000080, 25));
    EXPECT_TRUE(networks_overlap(0x0A000000, 8, 0x0A090000, 16));
    EXPECT_FALSE(networks_overlap(0x0A000000, 24, 0x0A090000, 16));
}

TEST(ServerLedger, UsageSurvivesAReopenAndOnlyChangedAccountsAreWritten) {
    testing::TempDir dir;
    const std::string path = dir.path + "/ledger.sqlite3";
    std::string error;
    Ledger* ledger = ledger_open(path, &error);
    ASSERT_NE(ledger, nullptr) << error;
    std::vector<LedgerRecord> records;
    ASSERT_TRUE(ledger_load(ledger, &records, &error));
    EXPECT_TRUE(records.empty());

    Server s;
    ASSERT_TRUE(server_init(s, {}, server_key(), &error));
    UsageAccount& a = s.accounts[0xC6336401];
    // The first charge sets window_start to its time, 1,800,000,000. The later charge leaves it
    // unchanged.
    ASSERT_TRUE(quota_charge(a, s.settings.quota, Direction::up, 1234, 1'800'000'000));
    ASSERT_TRUE(quota_charge(a, s.settings.quota, Direction::down, 99, 1'800'000'005));
    // Marked dirty by hand, so it is written with zero usage.
    s.accounts[0x0A000001].exhausted = true;
    s.accounts[0x0A000001].dirty = true;
    // server_take_usage hands over the dirty accounts. The second call is empty because nothing
    // changed since.
    ASSERT_TRUE(ledger_store(ledger, server_take_usage(s), &error)) << error;
    EXPECT_TRUE(server_take_usage(s).empty());
    ledger_close(ledger);

    ledger = ledger_open(path, &error);
    ASSERT_NE(ledger, nullptr) << error;
    ASSERT_TRUE(ledger_load(ledger, &records, &error));
    ledger_close(ledger);
    std::sort(records.begin(), records.end(),
              [](const LedgerRecord& x, const LedgerRecord& y) { return x.address < y.address; });
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].address, 0x0A000001u);
    EXPECT_TRUE(records[0].exhausted);
    EXPECT_EQ(records[1].address, 0xC6336401u);
    EXPECT_EQ(records[1].window_start, 1'800'000'000);
    EXPECT_EQ(records[1].uploaded, 1234u);
    EXPECT_EQ(records[1].downloaded, 99u);
    EXPECT_FALSE(records[1].exhausted);
    // What an operator sees with sqlite3: WAL mode, versioned schema.
    EXPECT_EQ(testing::run_output("sqlite3 " + path +
                                  " 'PRAGMA journal_mode; PRAGMA user_version; "
                                  "SELECT address, uploaded FROM usage ORDER BY address'"),
              "wal\n1\n10.0.0.1|0\n198.51.100.1|1234\n");
    server_release(s);
}

TEST(ServerLedger, AFileOfANewerSchemaOrNoDatabaseIsRefused) {
    testing::TempDir dir;
    std::string error;
    const std::string newer = dir.path + "/newer.sqlite3";
    // Creates a database that claims schema version 7.
    ASSERT_EQ(testing::shell("sqlite3 " + newer + " 'PRAGMA user_version = 7'").status, 0);
    EXPECT_EQ(ledger_open(newer, &error), nullptr);
    EXPECT_NE(error.find("schema version 7"), std::string::npos) << error;
    const std::string junk = dir.path + "/junk.sqlite3";
    // 4096 bytes of 'x' do not form a SQLite database.
    ASSERT_TRUE(testing::write_file(junk, std::string(4096, 'x')));
    error.clear();
    EXPECT_EQ(ledger_open(junk, &error), nullptr);
    EXPECT_FALSE(error.empty());
}

TEST(ServerDatagrams, TheClientsOwnCodeReadsWhatTheServerWrites) {
    SessionState s;
    const std::string count = build_user_count(2);
    EXPECT_EQ(count, "USER_COUNT:2");
    ASSERT_TRUE(
        read_user_count(s, reinterpret_cast<const std::uint8_t*>(count.data()), count.size()));
    EXPECT_EQ(s.users_online.load(), 2);
    // Figures in the order remaining, total_uploaded, total_downloaded, reset_in. The built text
    // lists the keys in alphabetical order.
    const std::string status = build_quota_status({7, 1ull << 40, 3, 14400});
    EXPECT_EQ(status,
              "{\"remaining\":7,\"reset_in\":14400,\"total_downloaded\":3,\"total_uploaded\":"
              "1099511627776,\"type\":\"quota_status\"}");
    ASSERT_TRUE(
        apply_quota_status(s, reinterpret_cast<const std::uint8_t*>(status.data()), status.size()));
    EXPECT_EQ(s.quota_total_uploaded.load(), 1ull << 40);
    const std::string report = build_usage_report(5, 6);
    const auto read =
        read_usage_report(reinterpret_cast<const std::uint8_t*>(report.data()), report.size());
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->uploaded, 5u);
    EXPECT_EQ(read->downloaded, 6u);
    // Each must be refused: empty or broken JSON, a non-object, a negative or string figure, the
    // wrong type, nesting 2000 deep, and text after a zero byte.
    for (const std::string& bad : std::vector<std::string>{
             "", "{", "[]", "{\"type\":\"usage_report\",\"uploaded\":-1}",
             "{\"type\":\"quota_status\"}", "{\"type\":\"usage_report\",\"downloaded\":\"1\"}",
             std::string(2000, '['),
             // The parser stops at a zero byte: what follows must not ride along.
             std::string("{\"type\":\"usage_report\"}\0garbage", 31)}) {
        EXPECT_FALSE(
            read_usage_report(reinterpret_cast<const std::uint8_t*>(bad.data()), bad.size()))
            << bad;
    }
}

}  // namespace
}  // namespace tarn
