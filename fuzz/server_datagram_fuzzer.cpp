// One whole datagram through the server's receive path, with one client that
// has sent its key. The first byte picks how the rest arrives: 0, as it is
// from the client; 1, encrypted under the client's session key; 2, as it is
// from a stranger (203.0.113.x, x the next byte); 3, encrypted
// from the client after its IPv4 header has been made plausible (total
// length, source 10.0.0.2, every checksum correct), so the fuzzer spends its
// time past the header checks. Time moves on by 100 us a run, so the key
// limiter lets a few key attempts in a hundred reach RSA (which would
// otherwise take most of the time), and the quota window is short, so
// used-up addresses and new windows come round.
//
// Properties: each datagram has at most one outcome (one drop counted, one
// packet to the TUN, or one key accepted), and one at least unless it was a
// usage report answered with a quota status; every packet to the TUN passes
// the header checks, comes from the client's pool address, and carries
// every checksum that was correct on arrival equal to a full recomputation.

#include <openssl/evp.h>

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "core/packet_cipher.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_key.h"
#include "fuzz/ipv4_reference.h"
#include "server/ipv4_packet.h"
#include "server/log.h"
#include "server/server.h"

namespace {

using tarn::fuzzing::ChecksumField;
using tarn::fuzzing::get16;

struct World {
    tarn::Server server;
    tarn::PacketCipher cipher;
    tarn::Ipv4Endpoint client;
    std::uint32_t local_address = 0;
    tarn::ServerTime now{1'000'000'000'000, 1'700'000'000};
    std::uint64_t runs = 0;

    World() {
        tarn::set_log_sink([](const std::string&) {});
        EVP_PKEY* key = tarn::fuzzing::fuzz_private_key();
        tarn::ServerSettings settings;
        settings.quota.allowance_bytes = 1 << 20;
        settings.quota.window_seconds = 60;
        std::string error;
        FUZZ_CHECK(tarn::server_init(server, settings, key, &error));
        FUZZ_CHECK(tarn::open_cipher(cipher, tarn::session_key.data(),
                                     static_cast<std::uint32_t>(tarn::session_key.size()),
                                     nullptr));
        client.address = htonl(0xC6336407);  // 198.51.100.7
        client.port = htons(40000);
        local_address = htonl(0xC6336401);
        const auto datagram =
            tarn::fuzzing::wrap_for(key, tarn::session_key.data(), tarn::session_key.size());
        FUZZ_CHECK(!datagram.empty());
        tarn::server_receive_datagram(server, client, local_address, datagram.data(),
                                      datagram.size(), now);
        FUZZ_CHECK(server.clients.size() == 1);
    }
    const tarn::PacketCipher& client_cipher() const {
        for (const auto& [id, c] : server.clients) {
            if (c.endpoint.address == client.address && c.endpoint.port == client.port) {
                return c.cipher->cipher;
            }
        }
        return cipher;
    }
    ~World() {
        tarn::server_release(server);
        tarn::release_cipher(cipher);
        EVP_PKEY_free(server.private_key);
    }
    World(const World&) = delete;
    World& operator=(const World&) = delete;
};

std::uint64_t drops(const tarn::Server& s) {
    return std::accumulate(s.stats.drops.begin(), s.stats.drops.end(), std::uint64_t{0});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static World w;
    tarn::Server& s = w.server;
    if (size == 0 || size > 4096) {
        return 0;
    }
    ++w.runs;
    w.now.mono_ns += 100'000;
    if (w.runs % 64 == 0) {
        ++w.now.wall_s;
    }

    const int mode = data[0] & 3;
    std::vector<std::uint8_t> plaintext(data + 1, data + size);
    tarn::Ipv4Endpoint from = w.client;
    std::vector<std::uint8_t> datagram;
    switch (mode) {
        case 0:
            datagram = plaintext;
            break;
        case 2:
            // One of 256 strangers: the key limiter remembers each, and a
            // run that makes the server remember something new costs a leak
            // check.
            from.address = htonl(0xCB007100u | (plaintext.empty() ? 0u : plaintext[0]));
            datagram = plaintext;
            break;
        case 3:
            if (plaintext.size() >= 20) {
                tarn::fuzzing::set16(plaintext.data() + 2,
                                     static_cast<std::uint16_t>(plaintext.size()));
                const std::uint32_t source = htonl(tarn::kClientTunnelAddress);
                std::memcpy(plaintext.data() + 12, &source, 4);
                tarn::fuzzing::fix_checksums(plaintext.data(), plaintext.size());
            }
            [[fallthrough]];
        case 1:
            // With the server's own cipher for this client: the host's AES
            // layer re-keys whenever a call names another key object.
            datagram = tarn::encrypt_packet(w.client_cipher(), plaintext.data(),
                                            static_cast<std::uint32_t>(plaintext.size()));
            FUZZ_CHECK(!datagram.empty());
            break;
    }
    const bool encrypted = mode == 1 || mode == 3;
    std::vector<ChecksumField> fields;
    if (encrypted) {
        fields = tarn::fuzzing::checksum_fields(plaintext.data(), plaintext.size());
    }

    const std::uint64_t drops_before = drops(s);
    const std::uint64_t keys_before = s.stats.keys_accepted;
    s.to_tun.clear();
    s.to_clients.clear();
    tarn::server_receive_datagram(s, from, w.local_address, datagram.data(), datagram.size(),
                                  w.now);

    const std::uint64_t outcomes =
        (drops(s) - drops_before) + s.to_tun.size() + (s.stats.keys_accepted - keys_before);
    FUZZ_CHECK(outcomes <= 1);
    FUZZ_CHECK(outcomes == 1 || !s.to_clients.empty());
    FUZZ_CHECK(s.to_tun.empty() || (encrypted && from.address == w.client.address));

    const tarn::Client* client = nullptr;
    for (const auto& [id, c] : s.clients) {
        if (c.endpoint.address == w.client.address && c.endpoint.port == w.client.port) {
            client = &c;
        }
    }
    FUZZ_CHECK(client != nullptr);
    for (const std::vector<std::uint8_t>& packet : s.to_tun) {
        FUZZ_CHECK(packet.size() == plaintext.size());
        FUZZ_CHECK(tarn::check_ipv4_header(packet.data(), packet.size()) ==
                   tarn::HeaderFault::none);
        FUZZ_CHECK(tarn::ipv4_source(packet.data()) == client->pool_address);
        std::vector<std::uint8_t> copy = packet;
        const auto after = tarn::fuzzing::checksum_fields(copy.data(), copy.size());
        FUZZ_CHECK(after.size() == fields.size());
        for (std::size_t i = 0; i < fields.size(); ++i) {
            const std::uint16_t was = get16(plaintext.data() + fields[i].offset);
            const std::uint16_t now = get16(packet.data() + after[i].offset);
            if (fields[i].udp && was == 0) {
                FUZZ_CHECK(now == 0);
            } else if (was == fields[i].expected) {
                FUZZ_CHECK(now == after[i].expected);
            }
        }
    }
    s.to_tun.clear();
    s.to_clients.clear();
    return 0;
}
