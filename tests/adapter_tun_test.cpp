// The adapter library over a real TUN device, inside a network namespace of
// the test's own (the whole program runs under `unshare -n`), loaded the way
// Connect loads it. IPv6 is off in the namespace so that the kernel's router
// solicitations do not mix with the test's packets. Each test keeps the link
// DNS state in a directory of its own, so that closing an adapter here never
// hands anything of the host's to its resolver.

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/command_runner.h"
#include "platform/dynlib.h"
#include "session/adapter.h"
#include "session/host_network.h"
#include "tests/host_netns_support.h"
#include "tests/support/test_support.h"

namespace tarn {
namespace {

constexpr const char* kName = "VududuVAR";
constexpr std::uint32_t kLocal = 0x0A000002;  // 10.0.0.2, the adapter's address
constexpr std::uint32_t kPeer = 0x0A000001;   // 10.0.0.1, the tunnel's far end

// Nulls from Receive (each a wait of about 50 ms) before a test gives up on a
// packet that should have come: a guard against hanging, far above need.
constexpr int kPatience = 400;

int sh(const std::string& command) {
    return std::system(command.c_str());
}

bool interface_exists(const char* name) {
    return if_nametoindex(name) != 0;
}

// The adapter's administrative state, as `ip` shows it ("<...,UP,...>").
bool link_is_up() {
    const std::string line = testing::run_output("ip -o link show VududuVAR");
    const std::string flags = line.substr(0, line.find('>') + 1);
    return flags.find(",UP,") != std::string::npos || flags.find(",UP>") != std::string::npos ||
           flags.find("<UP") != std::string::npos;
}

void write_proc(const std::string& path, const std::string& value) {
    std::ofstream out(path);
    out << value;
}

std::uint16_t load16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}
void store16(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}
void store32(std::uint8_t* p, std::uint32_t v) {
    store16(p, v >> 16);
    store16(p + 2, v);
}

// The one's-complement sum of RFC 1071, folded; `sum` carries a pseudo-header.
std::uint16_t internet_checksum(const std::uint8_t* data, std::size_t size, std::uint32_t sum = 0) {
    for (std::size_t i = 0; i + 1 < size; i += 2) {
        sum += load16(data + i);
    }
    if (size % 2 != 0) {
        sum += static_cast<std::uint32_t>(data[size - 1]) << 8;
    }
    while (sum >> 16) {
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return static_cast<std::uint16_t>(~sum);
}

std::size_t ip_header_size(const std::uint8_t* packet) {
    return (packet[0] & 0x0F) * 4u;
}
bool is_ipv4(const std::uint8_t* packet, std::uint32_t size) {
    return size >= 20 && (packet[0] >> 4) == 4;
}

// Writes an IPv4 header for `total` bytes of protocol `protocol`.
void put_ip_header(std::uint8_t* p, std::uint32_t total, std::uint8_t protocol, std::uint32_t src,
                   std::uint32_t dst) {
    std::memset(p, 0, 20);
    p[0] = 0x45;
    store16(p + 2, total);
    store16(p + 6, 0x4000);  // don't fragment
    p[8] = 64;
    p[9] = protocol;
    store32(p + 12, src);
    store32(p + 16, dst);
    store16(p + 10, internet_checksum(p, 20));
}

// A UDP datagram from `src`:`sport` to `dst`:`dport`, checksummed.
std::vector<std::uint8_t> udp_packet(std::uint32_t src, std::uint16_t sport, std::uint32_t dst,
                                     std::uint16_t dport, const std::string& payload) {
    const std::uint32_t udp_size = 8 + static_cast<std::uint32_t>(payload.size());
    std::vector<std::uint8_t> p(20 + udp_size);
    put_ip_header(p.data(), static_cast<std::uint32_t>(p.size()), IPPROTO_UDP, src, dst);
    std::uint8_t* udp = p.data() + 20;
    store16(udp, sport);
    store16(udp + 2, dport);
    store16(udp + 4, udp_size);
    std::memcpy(udp + 8, payload.data(), payload.size());
    const std::uint32_t pseudo =
        (src >> 16) + (src & 0xFFFF) + (dst >> 16) + (dst & 0xFFFF) + IPPROTO_UDP + udp_size;
    std::uint16_t sum = internet_checksum(udp, udp_size, pseudo);
    store16(udp + 6, sum == 0 ? 0xFFFF : sum);
    return p;
}

// One counter of a row of /proc/net/snmp ("Icmp", "InEchoReps").
long snmp_counter(const std::string& row, const std::string& field) {
    std::ifstream in("/proc/net/snmp");
    std::string names, values;
    while (std::getline(in, names) && std::getline(in, values)) {
        if (names.rfind(row + ":", 0) != 0) {
            continue;
        }
        std::istringstream n(names), v(values);
        std::string name, value;
        while (n >> name && v >> value) {
            if (name == field) {
                return std::stol(value);
            }
        }
    }
    return -1;
}

// A UDP socket of this namespace, with a receive time-out so that a lost
// datagram fails the test instead of hanging it.
struct UdpSocket {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    UdpSocket() {
        timeval tv{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~UdpSocket() { close(fd); }
    bool bind_to(std::uint32_t address, std::uint16_t port) const {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(address);
        a.sin_port = htons(port);
        return bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    }
    bool send_to(std::uint32_t address, std::uint16_t port, const std::string& data) const {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(address);
        a.sin_port = htons(port);
        return sendto(fd, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&a),
                      sizeof a) == static_cast<ssize_t>(data.size());
    }
    std::string receive(sockaddr_in* from = nullptr) const {
        std::string buf(70000, '\0');
        sockaddr_in a{};
        socklen_t len = sizeof a;
        const ssize_t n =
            recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&a), &len);
        if (from != nullptr) {
            *from = a;
        }
        buf.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return buf;
    }
};

class AdapterTun : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Before any interface exists, so that none ever has IPv6.
        write_proc("/proc/sys/net/ipv6/conf/default/disable_ipv6", "1");
        write_proc("/proc/sys/net/ipv6/conf/all/disable_ipv6", "1");
    }

    void SetUp() override {
        TARN_REQUIRE_ROOT();
        ASSERT_FALSE(dir_.path.empty());
        testing::remove_dns_records();
        const char* dir = std::getenv("TARN_RUNTIME_DIR");
        ASSERT_NE(dir, nullptr);
        ASSERT_TRUE(
            load_wintun(state_, std::string(dir) + "/" + shared_library_file_name("wintun")))
            << read_status(state_);
        api_ = state_.wintun;
        ASSERT_FALSE(interface_exists(kName)) << "a test before left the adapter behind";
    }

    void TearDown() override {
        if (session_ != nullptr) {
            api_.WintunEndSession(session_);
        }
        if (adapter_ != nullptr) {
            api_.WintunCloseAdapter(adapter_);
        }
        testing::remove_dns_records();
    }

    // The adapter "VududuVAR" with its session and the address 10.0.0.2/24.
    void create_with_session(std::uint32_t capacity = kAdapterRingCapacity) {
        adapter_ = api_.WintunCreateAdapter(kAdapterName, kAdapterTunnelType, nullptr);
        ASSERT_NE(adapter_, nullptr) << std::strerror(errno);
        session_ = api_.WintunStartSession(adapter_, capacity);
        ASSERT_NE(session_, nullptr) << std::strerror(errno);
        ASSERT_EQ(sh("ip addr add 10.0.0.2/24 dev VududuVAR"), 0);
    }

    void end_and_close() {
        api_.WintunEndSession(session_);
        session_ = nullptr;
        api_.WintunCloseAdapter(adapter_);
        adapter_ = nullptr;
    }

    // The next UDP datagram to `port` that the host sends into the adapter,
    // or null after kPatience empty answers. Anything else is released.
    std::uint8_t* receive_udp(std::uint16_t port, std::uint32_t* size) {
        for (int i = 0; i < kPatience;) {
            std::uint8_t* p = api_.WintunReceivePacket(session_, size);
            if (p == nullptr) {
                ++i;
                continue;
            }
            ++received_;
            if (is_ipv4(p, *size) && p[9] == IPPROTO_UDP && *size >= ip_header_size(p) + 8 &&
                load16(p + ip_header_size(p) + 2) == port) {
                return p;
            }
            release(p);
        }
        return nullptr;
    }

    void release(const std::uint8_t* p) {
        api_.WintunReleaseReceivePacket(session_, p);
        ++released_;
    }

    testing::TempDir dir_;
    const std::string dns_state_ = testing::dns_records_directory();
    SessionState state_;
    WintunApi api_;
    WINTUN_ADAPTER_HANDLE adapter_ = nullptr;
    WINTUN_SESSION_HANDLE session_ = nullptr;
    int received_ = 0;
    int released_ = 0;
};

TEST_F(AdapterTun, OpenFindsNothingThenCreateMakesTheAdapter) {
    errno = 0;
    EXPECT_EQ(api_.WintunOpenAdapter(kAdapterName), nullptr);
    EXPECT_EQ(errno, ENODEV);
    EXPECT_FALSE(interface_exists(kName)) << "open must not make the adapter";

    adapter_ = api_.WintunCreateAdapter(kAdapterName, kAdapterTunnelType, nullptr);
    ASSERT_NE(adapter_, nullptr) << std::strerror(errno);
    EXPECT_TRUE(interface_exists(kName));

    // Live and not persistent: nobody else may attach to it or make it again.
    errno = 0;
    EXPECT_EQ(api_.WintunOpenAdapter(kAdapterName), nullptr);
    EXPECT_EQ(errno, EBUSY);
    errno = 0;
    EXPECT_EQ(api_.WintunCreateAdapter(kAdapterName, kAdapterTunnelType, nullptr), nullptr);
    EXPECT_EQ(errno, EBUSY);

    api_.WintunCloseAdapter(adapter_);
    adapter_ = nullptr;
    EXPECT_FALSE(interface_exists(kName));
}

TEST_F(AdapterTun, NamesAreTakenFromUtf16) {
    struct Case {
        const char16_t* name;
        const char* interface;  // null: refused
    };
    const Case cases[] = {
        {u"VududuVAR", "VududuVAR"},
        {u"tunn\u00e9l", "tunn\xc3\xa9l"},
        {u"t\U0001F600", "t\xf0\x9f\x98\x80"},  // a surrogate pair
        {u"fifteen-bytes-x", "fifteen-bytes-x"},
        {u"sixteen-bytes-xy", nullptr},
        {u"tunn\u00e9l-12345678", nullptr},  // 15 characters, 16 bytes
        {u"", nullptr},
        {u"vpn%d", nullptr},     // the kernel would number it
        {u"a\xD800z", nullptr},  // a lone surrogate
        {u"a\xDC00", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.interface != nullptr ? c.interface : "(refused)");
        WINTUN_ADAPTER_HANDLE a = api_.WintunCreateAdapter(c.name, kAdapterTunnelType, nullptr);
        if (c.interface == nullptr) {
            EXPECT_EQ(a, nullptr);
            continue;
        }
        ASSERT_NE(a, nullptr) << std::strerror(errno);
        EXPECT_TRUE(interface_exists(c.interface));
        WINTUN_ADAPTER_HANDLE opened = api_.WintunOpenAdapter(c.name);
        EXPECT_EQ(opened, nullptr);  // found, but busy
        api_.WintunCloseAdapter(a);
        EXPECT_FALSE(interface_exists(c.interface));
    }
    EXPECT_EQ(api_.WintunOpenAdapter(nullptr), nullptr);
    EXPECT_EQ(api_.WintunCreateAdapter(nullptr, nullptr, nullptr), nullptr);
}

TEST_F(AdapterTun, SessionBringsTheLinkUpWithARingOfAllowedSize) {
    adapter_ = api_.WintunCreateAdapter(kAdapterName, kAdapterTunnelType, nullptr);
    ASSERT_NE(adapter_, nullptr);
    EXPECT_FALSE(link_is_up());

    struct Case {
        std::uint32_t capacity;
        bool accepted;
    };
    const Case cases[] = {{0, false},         {0x1FFFF, false},   {0x20000, true},
                          {0x30000, false},   {0x400000, true},   {0x4000000, true},
                          {0x8000000, false}, {0xFFFFFFFF, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.capacity);
        WINTUN_SESSION_HANDLE s = api_.WintunStartSession(adapter_, c.capacity);
        EXPECT_EQ(s != nullptr, c.accepted);
        if (s != nullptr) {
            EXPECT_TRUE(link_is_up());
            // One session per adapter at a time.
            errno = 0;
            EXPECT_EQ(api_.WintunStartSession(adapter_, c.capacity), nullptr);
            EXPECT_EQ(errno, EBUSY);
            api_.WintunEndSession(s);
        }
    }
    EXPECT_EQ(api_.WintunStartSession(nullptr, 0x400000), nullptr);

    // Close ends a session that is still live (the sanitizer build sees it
    // freed) and takes the adapter away.
    ASSERT_NE(api_.WintunStartSession(adapter_, 0x400000), nullptr);
    api_.WintunCloseAdapter(adapter_);
    adapter_ = nullptr;
    EXPECT_FALSE(interface_exists(kName));
}

// A ping from the namespace to the tunnel's far end: the echo requests come
// out of Receive, and echo replies written with Allocate and Send answer them.
TEST_F(AdapterTun, PingIsAnsweredThroughTheAdapter) {
    create_with_session();
    const long replies_before = snmp_counter("Icmp", "InEchoReps");
    const long bad_sums_before = snmp_counter("Icmp", "InCsumErrors");
    ASSERT_GE(replies_before, 0);

    std::atomic<bool> stop{false};
    std::atomic<int> requests{0};
    std::atomic<int> bad_request_sums{0};
    std::thread responder([&] {
        while (!stop.load()) {
            std::uint32_t size = 0;
            std::uint8_t* p = api_.WintunReceivePacket(session_, &size);
            if (p == nullptr) {
                continue;
            }
            ++received_;
            const std::size_t ihl = is_ipv4(p, size) ? ip_header_size(p) : 0;
            const bool echo_request = ihl >= 20 && size >= ihl + 8 && p[9] == IPPROTO_ICMP &&
                                      p[ihl] == 8 && load16(p + 16) == (kPeer >> 16) &&
                                      load16(p + 18) == (kPeer & 0xFFFF);
            if (echo_request) {
                ++requests;
                // The kernel's own sums check out with ours.
                if (internet_checksum(p, ihl) != 0 || internet_checksum(p + ihl, size - ihl) != 0) {
                    ++bad_request_sums;
                }
                std::uint8_t* reply = api_.WintunAllocateSendPacket(session_, size);
                if (reply != nullptr) {
                    std::memcpy(reply, p, size);
                    std::memcpy(reply + 12, p + 16, 4);  // swap the addresses
                    std::memcpy(reply + 16, p + 12, 4);
                    reply[8] = 64;
                    store16(reply + 10, 0);
                    store16(reply + 10, internet_checksum(reply, ihl));
                    reply[ihl] = 0;  // echo reply
                    store16(reply + ihl + 2, 0);
                    store16(reply + ihl + 2, internet_checksum(reply + ihl, size - ihl));
                    api_.WintunSendPacket(session_, reply);
                }
            }
            release(p);
        }
    });

    const int ping = sh("ping -n -q -c 5 -i 0.2 -W 5 10.0.0.1 > /dev/null");
    stop = true;
    responder.join();

    EXPECT_EQ(ping, 0) << "the ping was not answered";
    EXPECT_EQ(requests.load(), 5);
    EXPECT_EQ(bad_request_sums.load(), 0);
    // ping itself does not look at the ICMP checksum; the kernel counts a
    // reply only once the checksum is right.
    EXPECT_EQ(snmp_counter("Icmp", "InEchoReps") - replies_before, 5);
    EXPECT_EQ(snmp_counter("Icmp", "InCsumErrors"), bad_sums_before);
    EXPECT_EQ(received_, released_);
}

// Packets held by the caller stay untouched while later ones arrive, and may
// be handed back in any order.
TEST_F(AdapterTun, HeldPacketsStayValidUntilReleased) {
    create_with_session();
    UdpSocket sender;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        constexpr int kCount = 20;
        for (int i = 0; i < kCount; ++i) {
            ASSERT_TRUE(
                sender.send_to(kPeer, 9, std::string(10 + 37 * i, static_cast<char>('a' + i))));
        }
        std::vector<std::pair<std::uint8_t*, std::uint32_t>> held;
        for (int i = 0; i < kCount; ++i) {
            std::uint32_t size = 0;
            std::uint8_t* p = receive_udp(9, &size);
            ASSERT_NE(p, nullptr) << "packet " << i << " never came";
            held.emplace_back(p, size);
        }
        for (int i = 0; i < kCount; ++i) {
            const auto [p, size] = held[static_cast<std::size_t>(i)];
            const std::size_t payload = 10 + 37 * static_cast<std::size_t>(i);
            ASSERT_EQ(size, 20 + 8 + payload);
            EXPECT_EQ(p[9], IPPROTO_UDP);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(p) + 28, payload),
                      std::string(payload, static_cast<char>('a' + i)));
        }
        for (auto it = held.rbegin(); it != held.rend(); ++it) {
            release(it->first);
        }
    }
    EXPECT_EQ(received_, released_);
}

// Each packet released gives its room back: many times the smallest ring's
// worth of packets pass through it, each released exactly once.
TEST_F(AdapterTun, ReleasedPacketsGiveTheirRoomBack) {
    create_with_session(0x20000);
    UdpSocket sender;
    constexpr int kRounds = 40;
    constexpr int kBurst = 100;  // well inside the TUN's queue of 500
    const std::string payload(100, 'r');
    // A 128-byte packet takes 136 bytes of ring: three rings' worth in all.
    static_assert(kRounds * kBurst * 136 > 3 * 0x20000);
    for (int round = 0; round < kRounds; ++round) {
        for (int i = 0; i < kBurst; ++i) {
            ASSERT_TRUE(sender.send_to(kPeer, 9, payload));
        }
        for (int i = 0; i < kBurst; ++i) {
            std::uint32_t size = 0;
            std::uint8_t* p = receive_udp(9, &size);
            ASSERT_NE(p, nullptr) << "round " << round << ", packet " << i << ": "
                                  << std::strerror(errno);
            release(p);
        }
    }
    EXPECT_GE(received_, kRounds * kBurst);
    EXPECT_EQ(received_, released_);
}

// A packet of the largest IPv4 size comes out of Receive whole.
TEST_F(AdapterTun, LargestPacketArrivesWhole) {
    create_with_session();
    ASSERT_EQ(sh("ip link set dev VududuVAR mtu 65535"), 0);
    UdpSocket sender;
    std::string payload(65535 - 28, '\0');
    for (std::size_t i = 0; i < payload.size(); ++i) {
        payload[i] = static_cast<char>(i * 7 + i / 251);
    }
    ASSERT_TRUE(sender.send_to(kPeer, 9, payload));
    std::uint32_t size = 0;
    std::uint8_t* p = receive_udp(9, &size);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(size, 65535u);
    EXPECT_EQ(load16(p + 2), 65535);
    EXPECT_TRUE(std::string(reinterpret_cast<const char*>(p) + 28, size - 28) == payload);
    release(p);
}

// Allocate hands out buffers until the send ring is full and then answers
// null at once; a buffer is the caller's until Send, which delivers it to the
// host and gives its room back.
TEST_F(AdapterTun, FullSendRingDropsAndSendDelivers) {
    create_with_session();
    UdpSocket listener;
    ASSERT_TRUE(listener.bind_to(kLocal, 4000));

    constexpr std::uint32_t kSize = 1400;
    std::vector<std::uint8_t*> buffers;
    while (std::uint8_t* b = api_.WintunAllocateSendPacket(session_, kSize)) {
        buffers.push_back(b);
        ASSERT_LE(buffers.size() * kSize, kAdapterRingCapacity);
    }
    EXPECT_EQ(errno, ENOBUFS);
    ASSERT_GT(buffers.size(), 2u);
    EXPECT_EQ(api_.WintunAllocateSendPacket(session_, kSize), nullptr);

    // Filled only now: until Send nothing reads them.
    for (std::size_t i = 0; i < buffers.size(); ++i) {
        std::string payload = "datagram " + std::to_string(i) + ".";
        payload.resize(kSize - 28, '.');
        const auto packet = udp_packet(kPeer, 7, kLocal, 4000, payload);
        ASSERT_EQ(packet.size(), kSize);
        std::memcpy(buffers[i], packet.data(), kSize);
    }
    auto send_and_expect = [&](std::size_t i) {
        api_.WintunSendPacket(session_, buffers[i]);
        sockaddr_in from{};
        const std::string got = listener.receive(&from);
        EXPECT_EQ(got.rfind("datagram " + std::to_string(i) + ".", 0), 0u) << got.substr(0, 20);
        EXPECT_EQ(ntohl(from.sin_addr.s_addr), kPeer);
    };
    send_and_expect(0);
    send_and_expect(1);
    // A second Send of a sent buffer, or of a foreign one, sends nothing: the
    // next datagram to arrive is the next one sent.
    api_.WintunSendPacket(session_, buffers[0]);
    const std::uint8_t foreign[kSize] = {};
    api_.WintunSendPacket(session_, foreign);
    send_and_expect(2);

    // The oldest are sent, so there is room again.
    EXPECT_NE(api_.WintunAllocateSendPacket(session_, kSize), nullptr);
    EXPECT_EQ(api_.WintunAllocateSendPacket(session_, 0), nullptr);
    EXPECT_EQ(api_.WintunAllocateSendPacket(session_, 65536), nullptr);
}

bool in_poll(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    if (!(in >> number)) {
        return false;
    }
#ifdef SYS_poll
    if (number == SYS_poll) {
        return true;
    }
#endif
    return number == SYS_ppoll;
}

// End session, and the library's own wake of Receive, each wake a thread
// waiting inside Receive at once, even with the wait's cap raised to an hour.
// End session frees the session only after that thread has left (the
// sanitizer builds would see a use after free otherwise); the wake ends
// nothing, and a packet the host sends afterwards is still received.
TEST_F(AdapterTun, EndSessionAndTheWakeEndAWaitInsideReceive) {
    // The library's build for tests, whose extra entry point raises the cap.
    const char* binary = std::getenv("TARN_BINARY_DIR");
    ASSERT_NE(binary, nullptr);
    const std::string test_build =
        std::string(binary) + "/tests/" + shared_library_file_name("wintun-test");
    ASSERT_TRUE(load_wintun(state_, test_build)) << read_status(state_);
    api_ = state_.wintun;
    ASSERT_NE(state_.wintun_wake_receive, nullptr);
    SharedLibrary* library = load_shared_library(test_build);
    ASSERT_NE(library, nullptr);
    auto* set_wait = reinterpret_cast<void (*)(int)>(
        shared_library_symbol(library, "TarnWintunTestSetReceiveWait"));
    ASSERT_NE(set_wait, nullptr);

    for (const bool end : {false, true}) {
        SCOPED_TRACE(end ? "End session" : "the wake");
        set_wait(3'600'000);
        create_with_session();
        set_wait(0);

        std::atomic<pid_t> tid{0};
        std::atomic<bool> answered_null{false};
        std::thread receiver([&] {
            tid = static_cast<pid_t>(syscall(SYS_gettid));
            std::uint32_t size = 0;
            answered_null = api_.WintunReceivePacket(session_, &size) == nullptr;
        });
        while (tid.load() == 0 || !in_poll(tid.load())) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (end) {
            api_.WintunEndSession(session_);
            session_ = nullptr;
        } else {
            state_.wintun_wake_receive(session_);
        }
        receiver.join();
        EXPECT_TRUE(answered_null.load());

        if (!end) {
            UdpSocket sender;
            ASSERT_TRUE(sender.send_to(kPeer, 9, "still here"));
            std::uint32_t size = 0;
            std::uint8_t* p = receive_udp(9, &size);
            ASSERT_NE(p, nullptr) << "the wake ended the session";
            release(p);
        }
        end_and_close();
    }
}

// Closing the adapter takes its routes with it, the two half-range routes of
// a live tunnel included.
TEST_F(AdapterTun, CloseRemovesTheAdapterAndItsRoutes) {
    create_with_session();
    ASSERT_EQ(sh("ip route add 0.0.0.0/1 via 10.0.0.1 dev VududuVAR metric 6"), 0);
    ASSERT_EQ(sh("ip route add 128.0.0.0/1 via 10.0.0.1 dev VududuVAR metric 6"), 0);
    const std::string before = testing::run_output("ip -4 route show");
    EXPECT_NE(before.find("0.0.0.0/1 via 10.0.0.1"), std::string::npos) << before;
    EXPECT_NE(before.find("128.0.0.0/1 via 10.0.0.1"), std::string::npos) << before;

    end_and_close();
    EXPECT_FALSE(interface_exists(kName));
    EXPECT_EQ(testing::run_output("ip -4 route show"), "");
}

// An adapter made beforehand with `ip tuntap add` (persistent) is opened, not
// made again, and stays after Close, its link as it was.
TEST_F(AdapterTun, PersistentAdapterIsOpenedAndStays) {
    ASSERT_EQ(sh("ip tuntap add dev VududuVAR mode tun"), 0);
    struct Removal {
        ~Removal() { sh("ip tuntap del dev VududuVAR mode tun"); }
    } removal;
    const unsigned index = if_nametoindex(kName);

    // Create never takes over an interface that is there, held or not.
    errno = 0;
    EXPECT_EQ(api_.WintunCreateAdapter(kAdapterName, kAdapterTunnelType, nullptr), nullptr);
    EXPECT_EQ(errno, EBUSY);
    adapter_ = api_.WintunOpenAdapter(kAdapterName);
    ASSERT_NE(adapter_, nullptr) << std::strerror(errno);
    EXPECT_EQ(api_.WintunCreateAdapter(kAdapterName, kAdapterTunnelType, nullptr), nullptr);
    session_ = api_.WintunStartSession(adapter_, kAdapterRingCapacity);
    ASSERT_NE(session_, nullptr);
    EXPECT_TRUE(link_is_up());

    // Traffic flows as through one that Create made.
    ASSERT_EQ(sh("ip addr add 10.0.0.2/24 dev VududuVAR"), 0);
    UdpSocket sender;
    ASSERT_TRUE(sender.send_to(kPeer, 9, "through a persistent adapter"));
    std::uint32_t size = 0;
    std::uint8_t* p = receive_udp(9, &size);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(size, 28u + 28u);
    release(p);

    end_and_close();
    EXPECT_EQ(if_nametoindex(kName), index);
    EXPECT_FALSE(link_is_up());

    // Free again for the next Connect.
    adapter_ = api_.WintunOpenAdapter(kAdapterName);
    EXPECT_NE(adapter_, nullptr);
    api_.WintunCloseAdapter(adapter_);
    adapter_ = nullptr;
}

// The DNS servers that Connect's commands 4, 5, 10 and 11 give the link
// through the client's own `netsh` are taken back when the adapter is closed,
// while the link is still there to be named, and only for a link that had
// some. The resolver is a stand-in `resolvectl` that records each call and
// whether the link existed at that moment.
class AdapterDns : public AdapterTun {
  protected:
    void SetUp() override {
        AdapterTun::SetUp();
        if (HasFatalFailure() || IsSkipped()) {
            return;
        }
        const std::string stand_ins = dir_.path + "/stand-ins";
        ASSERT_EQ(mkdir(stand_ins.c_str(), 0755), 0);
        const std::string resolvectl = stand_ins + "/resolvectl";
        ASSERT_TRUE(testing::write_file(
            resolvectl,
            "#!/bin/sh\n"
            "if PATH=/usr/sbin:/usr/bin:/sbin:/bin ip link show dev \"$2\" > /dev/null 2>&1; then\n"
            "  where='link present'\n"
            "else\n"
            "  where='link gone'\n"
            "fi\n"
            "printf '%s (%s)\\n' \"$*\" \"$where\" >> '" +
                log_ + "'\n"));
        ASSERT_EQ(chmod(resolvectl.c_str(), 0755), 0);
        // As at the client's start-up, the translators come first; the
        // stand-in stands in front of any resolver of the host's own.
        ASSERT_TRUE(put_first_on_path(stand_ins));
        ASSERT_TRUE(put_first_on_path(testing::libexec_directory()));
    }

    // Connect's DNS commands, as the shell runs them.
    static void run_dns_commands() {
        HostCommandInputs in;
        in.interface_index = if_nametoindex(kName);
        in.server_ip = "192.0.2.7";
        in.default_gateway = "192.0.2.1";
        for (const int number : {4, 5, 10, 11}) {
            const auto line = host_command(number, in);
            ASSERT_TRUE(line.has_value());
            EXPECT_EQ(run_shell_command(*line), 0) << *line;
        }
    }

    bool state_kept() const { return access((dns_state_ + "/VududuVAR").c_str(), F_OK) == 0; }

    testing::PathGuard path_guard_;
    const std::string log_ = dir_.path + "/resolvectl.log";
};

TEST_F(AdapterDns, CloseTakesBackWhatNetshGaveTheLinkAndNothingElse) {
    constexpr const char* kDnsSet =
        "dns VududuVAR 1.1.1.1 (link present)\n"
        "dns VududuVAR 1.1.1.1 8.8.8.8 (link present)\n"
        "dns VududuVAR 1.1.1.1 (link present)\n"
        "dns VududuVAR 1.1.1.1 8.8.8.8 (link present)\n";
    struct Case {
        const char* what;
        bool persistent;   // made beforehand with `ip tuntap add`, then opened
        bool set_dns;      // commands 4, 5, 10 and 11 ran
        bool end_session;  // ended before Close, as Disconnect does; else Close ends it
        std::string log;   // what the stand-in recorded, Close included
    };
    // In this order: the second adapter comes after a revert, and must not
    // repeat it.
    const Case cases[] = {
        {"created, DNS set", false, true, true,
         std::string(kDnsSet) + "revert VududuVAR (link present)\n"},
        {"created, DNS never set", false, false, true, ""},
        {"created, DNS set, closed with its session live", false, true, false,
         std::string(kDnsSet) + "revert VududuVAR (link present)\n"},
        {"persistent, DNS set", true, true, true,
         std::string(kDnsSet) + "revert VududuVAR (link present)\n"},
        {"persistent, DNS never set", true, false, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::remove(log_.c_str());
        if (c.persistent) {
            ASSERT_EQ(sh("ip tuntap add dev VududuVAR mode tun"), 0);
            adapter_ = api_.WintunOpenAdapter(kAdapterName);
        } else {
            adapter_ = api_.WintunCreateAdapter(kAdapterName, kAdapterTunnelType, nullptr);
        }
        ASSERT_NE(adapter_, nullptr) << std::strerror(errno);
        session_ = api_.WintunStartSession(adapter_, kAdapterRingCapacity);
        ASSERT_NE(session_, nullptr) << std::strerror(errno);
        if (c.set_dns) {
            run_dns_commands();
            EXPECT_TRUE(state_kept());
        }

        if (c.end_session) {
            api_.WintunEndSession(session_);
        }
        session_ = nullptr;
        api_.WintunCloseAdapter(adapter_);
        adapter_ = nullptr;

        EXPECT_EQ(testing::read_file(log_), c.log);
        EXPECT_FALSE(state_kept());
        EXPECT_EQ(interface_exists(kName), c.persistent);
        if (c.persistent) {
            ASSERT_EQ(sh("ip tuntap del dev VududuVAR mode tun"), 0);
        }
    }
}

}  // namespace
}  // namespace tarn
