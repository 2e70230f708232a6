// The adapter library on Windows: loading "wintun.dll" through the Windows
// loader with its two messages, and a whole session's workers over a
// stand-in wintun.dll of the tests' own that keeps its packets in memory.
// Packets that the host sends into the stand-in go out encrypted to a
// loopback echo server, come back, and are delivered to the host again.

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "control/control_datagrams.h"
#include "core/packet_cipher.h"
#include "platform/dynlib.h"
#include "platform/process.h"
#include "session/adapter.h"
#include "session/disconnect.h"
#include "session/workers.h"
#include "tests/support/memory_adapter.h"
#include "tests/support/test_support.h"
#include "tests/support/udp_peer.h"

namespace tarn {
namespace {

// Wine binds any loopback address as 0.0.0.0 and reports 127.0.0.1 as the
// sender of everything on loopback: the server is 127.0.0.1 (the inbound pump
// takes datagrams only from the server's address), the client's port is the
// system's pick, and port 5555 is held by one test program at a time.
constexpr const char* kClient = "127.0.0.1";
constexpr const char* kServer = "127.0.0.1";

std::string stand_in_dir() {
    const char* dir = std::getenv("TARN_STAND_IN_DIR");
    return dir != nullptr ? dir : "";
}

bool all_null(const WintunApi& api) {
    return api.WintunCreateAdapter == nullptr && api.WintunOpenAdapter == nullptr &&
           api.WintunStartSession == nullptr && api.WintunReceivePacket == nullptr &&
           api.WintunReleaseReceivePacket == nullptr && api.WintunAllocateSendPacket == nullptr &&
           api.WintunSendPacket == nullptr && api.WintunEndSession == nullptr &&
           api.WintunCloseAdapter == nullptr && api.WintunGetReadWaitEvent == nullptr;
}

TEST(WintunDll, TheClientLooksBesideItself) {
    const std::string path = wintun_library_path();
    EXPECT_EQ(path, executable_directory() + "\\wintun.dll");
    // No wintun.dll sits beside the test programs: only the stand-ins'
    // folder holds one.
    SessionState s;
    EXPECT_FALSE(load_wintun(s, path));
    EXPECT_EQ(read_status(s), "Failed to load wintun.dll");
}

TEST(WintunDll, MissingLibraryFailsWithTheSystemsMessage) {
    for (const std::string& path : {stand_in_dir() + "\\no-such-wintun.dll",
                                    std::string("C:\\nowhere\\wintun.dll"), std::string()}) {
        SessionState s;
        EXPECT_FALSE(load_wintun(s, path)) << path;
        EXPECT_EQ(read_status(s), "Failed to load wintun.dll") << path;
        EXPECT_TRUE(all_null(s.wintun));
    }
}

TEST(WintunDll, EachOfTheNineNamesIsRequired) {
    const char* names[] = {
        "WintunCreateAdapter", "WintunOpenAdapter",          "WintunStartSession",
        "WintunReceivePacket", "WintunReleaseReceivePacket", "WintunAllocateSendPacket",
        "WintunSendPacket",    "WintunEndSession",           "WintunCloseAdapter"};
    for (const char* name : names) {
        const std::string path = stand_in_dir() + "\\wintun-without-" + name + ".dll";
        // The stand-in itself loads: what fails is the one missing name.
        ASSERT_NE(load_shared_library(path), nullptr) << path;
        SessionState s;
        set_status(s, "Starting VPN...");
        EXPECT_FALSE(load_wintun(s, path)) << name;
        EXPECT_EQ(read_status(s), "Missing required functions from wintun.dll") << name;
        EXPECT_TRUE(all_null(s.wintun)) << name;
    }
}

TEST(WintunDll, TheNineAndTheReadEventWhenTheLibraryHasIt) {
    SessionState s;
    set_status(s, "Starting VPN...");
    ASSERT_TRUE(load_wintun(s, stand_in_dir() + "\\wintun.dll"));
    EXPECT_EQ(read_status(s), "Starting VPN...");
    EXPECT_NE(s.wintun.WintunCreateAdapter, nullptr);
    EXPECT_NE(s.wintun.WintunCloseAdapter, nullptr);
    EXPECT_NE(s.wintun.WintunGetReadWaitEvent, nullptr);

    // A library with the nine but no read event is complete all the same.
    SessionState without;
    ASSERT_TRUE(load_wintun(without, stand_in_dir() + "\\wintun-nine-only.dll"));
    EXPECT_NE(without.wintun.WintunCloseAdapter, nullptr);
    EXPECT_EQ(without.wintun.WintunGetReadWaitEvent, nullptr);
}

// The stand-in's own controls, reached as the client reaches its entry points.
struct StandIn {
    HMODULE module = GetModuleHandleA((stand_in_dir() + "\\wintun.dll").c_str());
    template <typename F>
    F get(const char* name) const {
        return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
    }
    decltype(&FakeWintunHostSends) host_sends =
        get<decltype(&FakeWintunHostSends)>("FakeWintunHostSends");
    decltype(&FakeWintunTakeDelivered) take_delivered =
        get<decltype(&FakeWintunTakeDelivered)>("FakeWintunTakeDelivered");
    decltype(&FakeWintunGetCounts) counts =
        get<decltype(&FakeWintunGetCounts)>("FakeWintunGetCounts");
    decltype(&FakeWintunReset) reset = get<decltype(&FakeWintunReset)>("FakeWintunReset");

    std::vector<std::vector<std::uint8_t>> delivered() const {
        std::vector<std::vector<std::uint8_t>> packets;
        std::vector<std::uint8_t> buf(1 << 20);
        const uint32_t used = take_delivered(buf.data(), static_cast<uint32_t>(buf.size()));
        for (uint32_t at = 0; at + 4 <= used;) {
            uint32_t n;
            std::memcpy(&n, buf.data() + at, 4);
            packets.emplace_back(buf.begin() + at + 4, buf.begin() + at + 4 + n);
            at += 4 + n;
        }
        return packets;
    }
};

// The tunnel server's stand-in: sends every packet datagram straight back
// (the client decrypts what it encrypted, under the one session key) and
// counts the usage reports, which it does not echo.
struct EchoServer {
    testing::UdpPeer peer{kServer, kServerPort};
    PacketCipher cipher;
    std::atomic<bool> stop{false};
    std::atomic<int> reports{0};
    std::atomic<int> echoed{0};
    std::thread thread;

    EchoServer() {
        open_cipher(cipher, session_key.data(), static_cast<std::uint32_t>(session_key.size()),
                    nullptr);
        thread = std::thread([this] {
            while (!stop) {
                const auto d = peer.receive(50);
                if (!d) {
                    continue;
                }
                const auto plain =
                    decrypt_packet(cipher, d->data(), static_cast<std::uint32_t>(d->size()));
                const std::string text(plain.begin(), plain.end());
                if (text.find("\"type\":\"usage_report\"") != std::string::npos) {
                    ++reports;
                    continue;
                }
                peer.send_to(kClient, client_port, *d);
                ++echoed;
            }
        });
    }
    ~EchoServer() {
        stop = true;
        thread.join();
        release_cipher(cipher);
    }
    std::atomic<std::uint16_t> client_port{0};
};

struct WintunSession : ::testing::Test {
    SessionState s;
    StandIn dll;
    EchoServer server;
    std::vector<std::string> commands;

    void SetUp() override {
        ASSERT_TRUE(load_wintun(s, stand_in_dir() + "\\wintun.dll"));
        ASSERT_NE(dll.module, nullptr);
        dll.reset();
        // Disconnect's route commands are recorded, never run.
        s.run_command = [this](const std::string& line) {
            commands.push_back(line);
            return 0;
        };
        ASSERT_TRUE(open_cipher(s));
        s.udp_socket = udp_open();
        ASSERT_TRUE(testing::bind_loopback(s.udp_socket, kClient));
        server.client_port = testing::local_port(s.udp_socket);
        write_server_ip(s, kServer);
        ASSERT_TRUE(open_adapter_session(s));
        s.running = true;
        s.tx_window_start = monotonic_now(s);
        s.rx_window_start = monotonic_now(s);
        std::lock_guard lock(s.lifecycle_mutex);
        ASSERT_EQ(start_workers(s, kServer, kServerPort), WorkersStart::started);
    }

    void TearDown() override {
        disconnect(s);
        wait_for_earlier_workers(s);
    }
};

TEST_F(WintunSession, PacketsCrossTheTunnelBothWaysWhole) {
    std::vector<std::vector<std::uint8_t>> sent;
    for (const std::uint32_t size : {1u, 20u, 576u, 1400u, 1500u, 4079u}) {
        std::vector<std::uint8_t> p(size);
        for (std::uint32_t i = 0; i < size; ++i) {
            p[i] = static_cast<std::uint8_t>(i * 31 + size);
        }
        ASSERT_TRUE(dll.host_sends(p.data(), size));
        sent.push_back(std::move(p));
    }
    std::vector<std::vector<std::uint8_t>> back;
    ASSERT_TRUE(testing::eventually([&] {
        for (auto& p : dll.delivered()) {
            back.push_back(std::move(p));
        }
        return back.size() >= sent.size();
    })) << back.size();
    EXPECT_EQ(back, sent);
    const FakeWintunCounts c = dll.counts();
    EXPECT_EQ(c.received, sent.size());
    EXPECT_EQ(c.released, c.received);
    EXPECT_GE(server.reports.load(), 1) << "the first usage report leaves at once";
    EXPECT_GT(s.bytes_uploaded.load(), 0u);
    EXPECT_GT(s.bytes_downloaded.load(), 0u);
}

// The stand-in, like Windows' wintun.dll, answers an empty ring at once: an
// idle pump must wait on the read event rather than ask again and again.
TEST_F(WintunSession, AnIdlePumpWaitsOnTheReadEvent) {
    const std::uint64_t before = dll.counts().receive_calls;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::uint64_t idle_calls = dll.counts().receive_calls - before;
    RecordProperty("idle_receive_calls_in_500_ms", std::to_string(idle_calls));
    // About ten 50 ms waits; a pump that asked again at once would make
    // hundreds of thousands of calls.
    EXPECT_LT(idle_calls, 100u);
    EXPECT_GE(idle_calls, 1u);

    // The event brings a packet out without waiting for the bound.
    const std::vector<std::uint8_t> p(100, 0x42);
    ASSERT_TRUE(dll.host_sends(p.data(), 100));
    ASSERT_TRUE(testing::eventually([&] { return server.echoed.load() == 1; }));
}

TEST_F(WintunSession, DisconnectEndsEveryWorkerAndReleasesTheSession) {
    const auto start = std::chrono::steady_clock::now();
    disconnect(s);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(read_status(s), "Disconnected");
    EXPECT_FALSE(s.outbound_thread.joinable());
    EXPECT_FALSE(s.reporter_thread.joinable());
    EXPECT_FALSE(s.inbound_thread.joinable());
    EXPECT_EQ(s.wintun_session, nullptr);
    EXPECT_EQ(s.adapter, nullptr);
    EXPECT_EQ(s.udp_socket, kInvalidSocket);
    EXPECT_EQ(s.cipher.aes_key, nullptr);
    const FakeWintunCounts c = dll.counts();
    EXPECT_EQ(c.sessions_ended, 1u);
    EXPECT_EQ(c.adapters_closed, 1u);
    const std::vector<std::string> expected = {"route delete 127.0.0.1",
                                               "route delete 0.0.0.0 mask 128.0.0.0",
                                               "route delete 128.0.0.0 mask 128.0.0.0"};
    EXPECT_EQ(commands, expected);
    // A hang guard: the inbound pump was blocked in a receive without a
    // timeout, and only the socket layer's wake could end it.
    EXPECT_LT(took, std::chrono::seconds(5));
}

}  // namespace
}  // namespace tarn
