// The adapter library on Linux: the nine entry points over the kernel's TUN
// device. An adapter is one attached TUN descriptor; a session puts the link
// up and reads and writes that descriptor through two packet rings, one per
// direction, each behind its own lock so that the receiving and the sending
// thread never wait for each other. Closing an adapter also takes back the
// DNS servers that the client's `netsh` gave its link, as a host forgets an
// adapter's DNS when the adapter goes.

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <type_traits>

#include "platform/linux/link_dns.h"
#include "platform/linux/wintun/packet_ring.h"
#include "platform/wintun.h"

namespace {

// The largest IPv4 packet. Every read takes room for one this large: a read
// into less silently cuts a longer packet.
constexpr std::uint32_t kMaxPacketSize = 0xFFFF;

// Ring capacities a session accepts. The smallest still holds the largest
// packet twice over; the largest keeps a session's memory bounded.
constexpr std::uint32_t kMinRingCapacity = 0x20000;
constexpr std::uint32_t kMaxRingCapacity = 0x4000000;

// How long Receive waits for a packet before it answers "none". Short enough
// that a caller polling in a loop sees its own stop flag within a blink, long
// enough that an idle loop costs next to no CPU. The library reads nothing
// from the environment (it runs as root); a build for tests alone adds an
// entry point that raises the wait, to show that End session, not the cap,
// ends a wait.
constexpr int kDefaultReceiveWaitMs = 50;

#ifdef TARN_WINTUN_TEST_BUILD
std::atomic<int> g_receive_wait_ms{kDefaultReceiveWaitMs};
int receive_wait_ms() {
    return g_receive_wait_ms.load();
}
#else
int receive_wait_ms() {
    return kDefaultReceiveWaitMs;
}
#endif

// The interface name in the kernel's terms: UTF-8, at most IFNAMSIZ - 1 bytes.
// '%' is refused because the kernel would read it as a numbering pattern and
// make an interface of another name.
bool interface_name(const char16_t* name, char (&out)[IFNAMSIZ]) {
    if (name == nullptr || name[0] == u'\0') {
        return false;
    }
    std::size_t n = 0;
    auto put = [&](std::uint32_t byte) {
        if (n + 1 >= IFNAMSIZ) {
            return false;
        }
        out[n++] = static_cast<char>(byte);
        return true;
    };
    for (const char16_t* p = name; *p != u'\0'; ++p) {
        std::uint32_t c = *p;
        if (c >= 0xD800 && c <= 0xDBFF) {
            const std::uint32_t low = p[1];
            if (low < 0xDC00 || low > 0xDFFF) {
                return false;
            }
            c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
            ++p;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return false;
        }
        if (c == '%') {
            return false;
        }
        bool ok = true;
        if (c < 0x80) {
            ok = put(c);
        } else if (c < 0x800) {
            ok = put(0xC0 | (c >> 6)) && put(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            ok = put(0xE0 | (c >> 12)) && put(0x80 | ((c >> 6) & 0x3F)) && put(0x80 | (c & 0x3F));
        } else {
            ok = put(0xF0 | (c >> 18)) && put(0x80 | ((c >> 12) & 0x3F)) &&
                 put(0x80 | ((c >> 6) & 0x3F)) && put(0x80 | (c & 0x3F));
        }
        if (!ok) {
            return false;
        }
    }
    out[n] = '\0';
    return true;
}

// A TUN descriptor attached to the interface `name`, or -1 with errno set.
int attach_tun(const char* name, int flags) {
    const int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    ifreq ifr{};
    std::memcpy(ifr.ifr_name, name, std::strlen(name) + 1);
    ifr.ifr_flags = static_cast<short>(flags);
    if (ioctl(fd, TUNSETIFF, &ifr) < 0) {
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// Reads the link's administrative state and sets it to `up`; `was_up` gets
// the state before. The name comes from the descriptor itself, so a rename
// since the adapter was opened does not matter.
bool set_link_up(int tun, bool up, bool* was_up) {
    ifreq tun_ifr{};
    if (ioctl(tun, TUNGETIFF, &tun_ifr) < 0) {
        return false;
    }
    const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        return false;
    }
    ifreq ifr{};
    std::memcpy(ifr.ifr_name, tun_ifr.ifr_name, IFNAMSIZ);
    bool ok = ioctl(sock, SIOCGIFFLAGS, &ifr) == 0;
    if (ok) {
        if (was_up != nullptr) {
            *was_up = (ifr.ifr_flags & IFF_UP) != 0;
        }
        ifr.ifr_flags =
            static_cast<short>(up ? (ifr.ifr_flags | IFF_UP) : (ifr.ifr_flags & ~IFF_UP));
        ok = ioctl(sock, SIOCSIFFLAGS, &ifr) == 0;
    }
    const int error = errno;
    close(sock);
    errno = error;
    return ok;
}

// Makes the kernel ignore routes through the adapter's link while it has no
// carrier, that is while no process holds its TUN: Windows routes nothing
// through an adapter without a session, and a persistent adapter's routes
// (the tunnel's default route, the host route to its far end) must not keep
// taking the host's traffic into a link that nobody reads. Written straight
// to the kernel's file, never through a shell; the name is the kernel's own,
// so it holds no '/'. Best effort: a kernel without the setting still runs
// the session.
void ignore_routes_while_down(int tun) {
    ifreq ifr{};
    if (ioctl(tun, TUNGETIFF, &ifr) < 0) {
        return;
    }
    const std::string name(ifr.ifr_name, strnlen(ifr.ifr_name, IFNAMSIZ));
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        return;
    }
    const std::string path = "/proc/sys/net/ipv4/conf/" + name + "/ignore_routes_with_linkdown";
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return;
    }
    (void)!write(fd, "1\n", 2);
    close(fd);
}

// Hands back the DNS servers given to the adapter's link, if any were. The
// name comes from the descriptor, as the link may have been renamed since it
// was opened. The resolver's tool is started with posix_spawn, which is safe
// beside the client's other threads (no fork of a process that holds locks),
// and its pipes are close-on-exec, so no program started at the same moment
// by another thread inherits them. Nothing is reported: Close has no result.
void revert_dns(int tun) {
    ifreq ifr{};
    if (ioctl(tun, TUNGETIFF, &ifr) < 0) {
        return;
    }
    std::string unused;
    (void)tarn::revert_link_dns(std::string(ifr.ifr_name, strnlen(ifr.ifr_name, IFNAMSIZ)),
                                &unused);
}

// One direction of a session: its ring and the lock that guards it. Each on a
// cache line of its own, as the two are used from two threads at once.
struct alignas(64) SessionSide {
    std::mutex mutex;
    tarn::PacketRing ring;
};

}  // namespace

struct WintunSession;

struct WintunAdapter {
    int tun = -1;
    WintunSession* session = nullptr;  // the live session, if any
};

struct WintunSession {
    WintunAdapter* adapter = nullptr;
    int tun = -1;   // the adapter's descriptor, non-blocking from the session's start
    int wake = -1;  // eventfd, signalled once when the session ends
    int wait_ms = kDefaultReceiveWaitMs;
    bool link_was_down = false;  // put back down at the end, as the session found it
    std::atomic<bool> ending{false};
    SessionSide receive;  // Receive and Release
    SessionSide send;     // Allocate and Send
};

namespace {

// Waits on the wake event alone, for at most the cap. Receive does this
// before it answers "none" for a reason that waiting on the TUN cannot cure
// (the descriptor is broken, or the caller holds the whole ring), so that a
// caller which asks again at once still does not spin.
void rest(const WintunSession& session) {
    pollfd fd{session.wake, POLLIN, 0};
    (void)poll(&fd, 1, session.wait_ms);
}

// The wake event is never drained: once signalled, every wait of the session
// ends at once.
void signal_wake(const WintunSession& session) {
    const std::uint64_t one = 1;
    (void)!write(session.wake, &one, sizeof one);
}

void end_session(WintunSession* session) {
    session->ending.store(true);
    signal_wake(*session);
    // Each side's lock is held for the whole of every call on that side, so
    // holding both here means every thread that was inside has left.
    { std::scoped_lock gone(session->receive.mutex, session->send.mutex); }
    if (session->link_was_down) {
        (void)set_link_up(session->tun, false, nullptr);
    }
    session->adapter->session = nullptr;
    close(session->wake);
    delete session;
}

}  // namespace

#define TARN_WINTUN_EXPORT extern "C" __attribute__((visibility("default")))

TARN_WINTUN_EXPORT WINTUN_ADAPTER_HANDLE WintunCreateAdapter(const char16_t* name,
                                                             const char16_t* tunnel_type,
                                                             const WintunGuid* requested_guid) {
    // Linux has no tunnel type or GUID for an interface; the name is all.
    (void)tunnel_type;
    (void)requested_guid;
    char ifname[IFNAMSIZ];
    if (!interface_name(name, ifname)) {
        errno = EINVAL;
        return nullptr;
    }
    auto* adapter = new (std::nothrow) WintunAdapter;
    if (adapter == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    // TUN_EXCL makes the kernel refuse a name that is taken, so Create never
    // attaches to an interface that was there before.
    adapter->tun = attach_tun(ifname, IFF_TUN | IFF_NO_PI | IFF_TUN_EXCL);
    if (adapter->tun < 0) {
        const int error = errno;
        delete adapter;
        errno = error;
        return nullptr;
    }
    return adapter;
}

TARN_WINTUN_EXPORT WINTUN_ADAPTER_HANDLE WintunOpenAdapter(const char16_t* name) {
    char ifname[IFNAMSIZ];
    if (!interface_name(name, ifname)) {
        errno = EINVAL;
        return nullptr;
    }
    // Attaching by name would make the interface when there is none, so Open
    // looks first, and afterwards makes sure that what it holds is the
    // interface it found and not a new one made after that vanished.
    const unsigned index = if_nametoindex(ifname);
    if (index == 0) {
        errno = ENODEV;
        return nullptr;
    }
    auto* adapter = new (std::nothrow) WintunAdapter;
    if (adapter == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    adapter->tun = attach_tun(ifname, IFF_TUN | IFF_NO_PI);
    if (adapter->tun < 0 || if_nametoindex(ifname) != index) {
        const int error = adapter->tun < 0 ? errno : ENODEV;
        if (adapter->tun >= 0) {
            close(adapter->tun);
        }
        delete adapter;
        errno = error;
        return nullptr;
    }
    return adapter;
}

TARN_WINTUN_EXPORT WINTUN_SESSION_HANDLE WintunStartSession(WINTUN_ADAPTER_HANDLE adapter,
                                                            uint32_t capacity) {
    const bool power_of_two = (capacity & (capacity - 1)) == 0;
    if (adapter == nullptr || capacity < kMinRingCapacity || capacity > kMaxRingCapacity ||
        !power_of_two) {
        errno = EINVAL;
        return nullptr;
    }
    if (adapter->session != nullptr) {
        errno = EBUSY;
        return nullptr;
    }
    auto* session = new (std::nothrow) WintunSession;
    if (session == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    session->adapter = adapter;
    session->tun = adapter->tun;
    session->wait_ms = receive_wait_ms();
    int error = ENOMEM;
    if (tarn::ring_init(session->receive.ring, capacity) &&
        tarn::ring_init(session->send.ring, capacity)) {
        session->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        const int flags = session->wake >= 0 ? fcntl(session->tun, F_GETFL) : -1;
        bool was_up = false;
        if (flags >= 0 && fcntl(session->tun, F_SETFL, flags | O_NONBLOCK) == 0 &&
            set_link_up(session->tun, true, &was_up)) {
            session->link_was_down = !was_up;
            ignore_routes_while_down(session->tun);
            adapter->session = session;
            return session;
        }
        error = errno;
    }
    if (session->wake >= 0) {
        close(session->wake);
    }
    delete session;
    errno = error;
    return nullptr;
}

TARN_WINTUN_EXPORT uint8_t* WintunReceivePacket(WINTUN_SESSION_HANDLE session, uint32_t* size) {
    if (session == nullptr || size == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    std::lock_guard lock(session->receive.mutex);
    if (session->ending.load()) {
        errno = ECANCELED;
        return nullptr;
    }
    tarn::PacketRing& ring = session->receive.ring;
    std::uint8_t* slot = tarn::ring_reserve(ring, kMaxPacketSize);
    if (slot == nullptr) {
        // The caller holds the whole ring; only its own releases can help.
        rest(*session);
        errno = ENOBUFS;
        return nullptr;
    }
    bool waited = false;
    for (;;) {
        const ssize_t n = read(session->tun, slot, kMaxPacketSize);
        if (n > 0) {
            tarn::ring_shrink(ring, slot, static_cast<std::uint32_t>(n));
            *size = static_cast<std::uint32_t>(n);
            return slot;
        }
        const int error = n == 0 ? EIO : errno;
        if (error == EINTR) {
            continue;
        }
        if (error != EAGAIN || waited) {
            tarn::ring_unreserve(ring, slot);
            if (error != EAGAIN) {
                rest(*session);
            }
            errno = error;
            return nullptr;
        }
        // Nothing queued: wait for a packet or for the end of the session,
        // whichever comes first, but no longer than the cap.
        waited = true;
        pollfd fds[2] = {{session->tun, POLLIN, 0}, {session->wake, POLLIN, 0}};
        const int ready = poll(fds, 2, session->wait_ms);
        if (ready <= 0 || fds[1].revents != 0) {
            tarn::ring_unreserve(ring, slot);
            errno = fds[1].revents != 0 ? ECANCELED : EAGAIN;
            return nullptr;
        }
    }
}

TARN_WINTUN_EXPORT void WintunReleaseReceivePacket(WINTUN_SESSION_HANDLE session,
                                                   const uint8_t* packet) {
    if (session == nullptr || packet == nullptr) {
        return;
    }
    std::lock_guard lock(session->receive.mutex);
    (void)tarn::ring_release(session->receive.ring, packet);
}

TARN_WINTUN_EXPORT uint8_t* WintunAllocateSendPacket(WINTUN_SESSION_HANDLE session, uint32_t size) {
    if (session == nullptr || size == 0 || size > kMaxPacketSize) {
        errno = EINVAL;
        return nullptr;
    }
    std::lock_guard lock(session->send.mutex);
    if (session->ending.load()) {
        errno = ECANCELED;
        return nullptr;
    }
    std::uint8_t* packet = tarn::ring_reserve(session->send.ring, size);
    if (packet == nullptr) {
        errno = ENOBUFS;
    }
    return packet;
}

TARN_WINTUN_EXPORT void WintunSendPacket(WINTUN_SESSION_HANDLE session, const uint8_t* packet) {
    if (session == nullptr || packet == nullptr) {
        return;
    }
    std::lock_guard lock(session->send.mutex);
    tarn::PacketRing& ring = session->send.ring;
    if (!tarn::ring_holds(ring, packet)) {
        return;
    }
    // One write is one packet on a TUN; the kernel takes it or refuses it at
    // once (a malformed packet, the link down), and a refused one is dropped.
    if (!session->ending.load()) {
        (void)!write(session->tun, packet, tarn::ring_packet_size(ring, packet));
    }
    (void)tarn::ring_release(ring, packet);
}

TARN_WINTUN_EXPORT void WintunEndSession(WINTUN_SESSION_HANDLE session) {
    if (session != nullptr) {
        end_session(session);
    }
}

// The library's own addition to the nine (see platform/wintun.h): wakes
// Receive without ending anything. Only the eventfd is touched, which lives
// as long as the session, so no lock is needed beside a thread in Receive.
TARN_WINTUN_EXPORT void TarnWintunWakeReceive(WINTUN_SESSION_HANDLE session) {
    if (session != nullptr) {
        signal_wake(*session);
    }
}

#ifdef TARN_WINTUN_TEST_BUILD
// Tests only: the cap on Receive's wait for sessions started from now on.
TARN_WINTUN_EXPORT void TarnWintunTestSetReceiveWait(int ms) {
    g_receive_wait_ms.store(ms > 0 ? ms : kDefaultReceiveWaitMs);
}
#endif

TARN_WINTUN_EXPORT void WintunCloseAdapter(WINTUN_ADAPTER_HANDLE adapter) {
    if (adapter == nullptr) {
        return;
    }
    if (adapter->session != nullptr) {
        end_session(adapter->session);
    }
    // While the link still exists: resolvectl names it, and refuses a link
    // that is gone.
    revert_dns(adapter->tun);
    // The last descriptor of a TUN that is not persistent takes the interface
    // and every route through it away with it; a persistent one stays.
    close(adapter->tun);
    delete adapter;
}

// The definitions must keep the exact types the client calls them through.
static_assert(std::is_same_v<decltype(&WintunCreateAdapter), WINTUN_CREATE_ADAPTER_FUNC>);
static_assert(std::is_same_v<decltype(&WintunOpenAdapter), WINTUN_OPEN_ADAPTER_FUNC>);
static_assert(std::is_same_v<decltype(&WintunStartSession), WINTUN_START_SESSION_FUNC>);
static_assert(std::is_same_v<decltype(&WintunReceivePacket), WINTUN_RECEIVE_PACKET_FUNC>);
static_assert(
    std::is_same_v<decltype(&WintunReleaseReceivePacket), WINTUN_RELEASE_RECEIVE_PACKET_FUNC>);
static_assert(
    std::is_same_v<decltype(&WintunAllocateSendPacket), WINTUN_ALLOCATE_SEND_PACKET_FUNC>);
static_assert(std::is_same_v<decltype(&WintunSendPacket), WINTUN_SEND_PACKET_FUNC>);
static_assert(std::is_same_v<decltype(&WintunEndSession), WINTUN_END_SESSION_FUNC>);
static_assert(std::is_same_v<decltype(&WintunCloseAdapter), WINTUN_CLOSE_ADAPTER_FUNC>);
static_assert(std::is_same_v<decltype(&TarnWintunWakeReceive), TARN_WINTUN_WAKE_RECEIVE_FUNC>);
