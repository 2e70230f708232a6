// One datagram from the server through the inbound pump's handling, with the
// in-memory adapter: the first byte says whether the rest arrives as it is or
// as the plaintext of an encrypted datagram (so the fuzzer reaches the quota
// status and packet paths, which lie behind the cipher). What reaches the
// host, and what is counted, must be what the datagram's kind says.

#include <cstdint>
#include <cstring>
#include <vector>

#include "control/control_datagrams.h"
#include "core/packet_cipher.h"
#include "datapath/inbound_pump.h"
#include "fuzz/fuzz_check.h"
#include "tests/support/manual_clock.h"
#include "tests/support/memory_adapter.h"

namespace {

struct Session {
    tarn::SessionState s;
    Session() {
        tarn::testing::install_manual_clock(s, /*auto_advance=*/true);
        FUZZ_CHECK(tarn::open_cipher(s));
        s.wintun = tarn::testing::fake_wintun_api();
        s.adapter = s.wintun.WintunCreateAdapter(u"VududuVAR", u"VPN", nullptr);
        s.wintun_session = s.wintun.WintunStartSession(s.adapter, 0x400000);
        FUZZ_CHECK(s.wintun_session != nullptr);
        s.running = true;
    }
};

// The packets the adapter handed to the host since the last call.
std::vector<std::vector<std::uint8_t>> take_delivered() {
    static std::vector<std::uint8_t> buffer(64 * 1024);
    const std::uint32_t used =
        FakeWintunTakeDelivered(buffer.data(), static_cast<std::uint32_t>(buffer.size()));
    std::vector<std::vector<std::uint8_t>> packets;
    for (std::uint32_t at = 0; at + 4 <= used;) {
        std::uint32_t n = 0;
        std::memcpy(&n, buffer.data() + at, 4);
        at += 4;
        packets.emplace_back(buffer.begin() + at, buffer.begin() + at + n);
        at += n;
    }
    return packets;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Session session;
    tarn::SessionState& s = session.s;
    if (size == 0 || size > tarn::kReceiveBufferSize) {
        return 0;
    }
    const bool encrypt = (data[0] & 1) != 0;
    const std::uint8_t* rest = data + 1;
    const auto rest_size = static_cast<std::uint32_t>(size - 1);

    std::vector<std::uint8_t> datagram;
    if (encrypt) {
        datagram = tarn::encrypt_packet(s, rest, rest_size);
        FUZZ_CHECK(!datagram.empty());
        if (datagram.size() > tarn::kReceiveBufferSize) {
            return 0;
        }
    } else {
        datagram.assign(rest, rest + rest_size);
    }

    // What the datagram is, judged on a record of its own.
    static tarn::SessionState judge;
    const bool user_count = tarn::read_user_count(judge, datagram.data(), datagram.size());
    std::vector<std::uint8_t> payload;
    if (!user_count) {
        payload =
            tarn::decrypt_packet(s, datagram.data(), static_cast<std::uint32_t>(datagram.size()));
    }
    const bool quota =
        !payload.empty() && tarn::apply_quota_status(judge, payload.data(), payload.size());
    const bool packet = !user_count && !payload.empty() && !quota;
    if (encrypt) {
        FUZZ_CHECK(!user_count && payload == std::vector<std::uint8_t>(rest, rest + rest_size));
    }

    // A fresh rate window every time, so the limiter never decides here.
    s.rx_window_start = tarn::monotonic_now(s) - 2 * 1'000'000'000LL;
    const std::uint64_t downloaded_before = s.bytes_downloaded.load();
    tarn::handle_server_datagram(s, datagram.data(), static_cast<std::uint32_t>(datagram.size()));

    const auto delivered = take_delivered();
    if (packet) {
        FUZZ_CHECK(delivered.size() == 1 && delivered[0] == payload);
        FUZZ_CHECK(s.bytes_downloaded.load() - downloaded_before == payload.size());
    } else {
        FUZZ_CHECK(delivered.empty());
        FUZZ_CHECK(s.bytes_downloaded.load() == downloaded_before);
    }
    if (user_count) {
        FUZZ_CHECK(s.users_online.load() == judge.users_online.load());
    }
    if (quota) {
        FUZZ_CHECK(s.quota_remaining.load() == judge.quota_remaining.load());
        FUZZ_CHECK(s.quota_reset_in.load() == judge.quota_reset_in.load());
    }
    return 0;
}
