/*
 * Creates a Linux TUN interface and drives it: tun_create opens /dev/net/tun and returns the
 * descriptor, tun_set_address_up and tun_add_route then configure the interface by name through
 * ioctls on a short-lived control socket, and tun_read, tun_write and tun_close act on the
 * descriptor. The interface must exist, so tun_create comes first, before the address and the
 * route. Errors are returned as text through the error pointer.
 */
#include "platform/tun_device.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tarn {

namespace {

// Reads errno, so it must be called right after the failing call, before anything else can change
// errno.
std::string reason(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

void put_address(sockaddr* target, std::uint32_t host_order) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(host_order);
    std::memcpy(target, &a, sizeof a);
}

// For example, 24 gives 0xFFFFFF00, in host order. 0 is handled apart because shifting a 32-bit
// value by 32 is undefined.
std::uint32_t mask_of(std::uint8_t prefix_length) {
    return prefix_length == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix_length);
}

// A socket only for the interface ioctls.
struct ControlSocket {
    // May be negative if socket() failed; every user checks fd before its ioctls.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ~ControlSocket() {
        if (fd >= 0) {
            close(fd);
        }
    }
    ControlSocket() = default;
    ControlSocket(const ControlSocket&) = delete;
    ControlSocket& operator=(const ControlSocket&) = delete;
};

}  // namespace

int tun_create(const std::string& name, std::string* error) {
    // IFNAMSIZ counts the terminating zero, so at most IFNAMSIZ - 1 (15) characters fit.
    if (name.empty() || name.size() >= IFNAMSIZ) {
        *error = "interface name '" + name + "' is not 1 to 15 characters";
        return -1;
    }
    if (if_nametoindex(name.c_str()) != 0) {
        *error = "interface " + name + " already exists";
        return -1;
    }
    // Non-blocking, so tun_read returns 0 instead of waiting when no packet is queued.
    const int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        *error = reason("/dev/net/tun");
        return -1;
    }
    ifreq ifr{};
    // IFF_NO_PI: each read and write carries a bare IP packet with no packet-information header.
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    // ifr is zeroed and the name is shorter than IFNAMSIZ, so the copy stays terminated.
    std::memcpy(ifr.ifr_name, name.c_str(), name.size());
    if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
        *error = reason("creating TUN " + name);
        close(fd);
        return -1;
    }
    return fd;
}

bool tun_set_address_up(const std::string& name, std::uint32_t address, std::uint8_t prefix_length,
                        std::string* error) {
    ControlSocket s;
    if (s.fd < 0) {
        *error = reason("socket");
        return false;
    }
    ifreq ifr{};
    // Cut to IFNAMSIZ - 1 bytes so the zeroed last byte stays the terminator.
    std::memcpy(ifr.ifr_name, name.c_str(), std::min(name.size(), std::size_t{IFNAMSIZ - 1}));
    put_address(&ifr.ifr_addr, address);
    if (ioctl(s.fd, SIOCSIFADDR, &ifr) != 0) {
        *error = reason("address for " + name);
        return false;
    }
    put_address(&ifr.ifr_netmask, mask_of(prefix_length));
    if (ioctl(s.fd, SIOCSIFNETMASK, &ifr) != 0) {
        *error = reason("netmask for " + name);
        return false;
    }
    // The current flags are read first, so setting them adds up and running without clearing the
    // others.
    if (ioctl(s.fd, SIOCGIFFLAGS, &ifr) != 0) {
        *error = reason("flags of " + name);
        return false;
    }
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
    if (ioctl(s.fd, SIOCSIFFLAGS, &ifr) != 0) {
        *error = reason("bringing " + name + " up");
        return false;
    }
    return true;
}

bool tun_add_route(const std::string& name, std::uint32_t network, std::uint8_t prefix_length,
                   std::string* error) {
    ControlSocket s;
    if (s.fd < 0) {
        *error = reason("socket");
        return false;
    }
    rtentry route{};
    put_address(&route.rt_dst, network);
    put_address(&route.rt_genmask, mask_of(prefix_length));
    // A zero gateway with no RTF_GATEWAY flag sends the route straight onto the device.
    put_address(&route.rt_gateway, 0);
    route.rt_flags = RTF_UP;
    // rt_dev needs a writable char pointer; the local copy supplies one and outlives the ioctl.
    std::string device = name;
    route.rt_dev = device.data();
    if (ioctl(s.fd, SIOCADDRT, &route) != 0) {
        *error = reason("route into " + name);
        return false;
    }
    return true;
}

std::int64_t tun_read(int fd, std::uint8_t* buffer, std::size_t capacity) {
    ssize_t n;
    do {
        n = read(fd, buffer, capacity);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        // 0 means no packet is waiting; -1 is a real error, with errno set.
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
    return n;
}

bool tun_write(int fd, const std::uint8_t* packet, std::size_t size) {
    ssize_t n;
    do {
        n = write(fd, packet, size);
    } while (n < 0 && errno == EINTR);
    // A partial write counts as failure.
    return n == static_cast<ssize_t>(size);
}

void tun_close(int fd) {
    if (fd >= 0) {
        close(fd);
    }
}

}  // namespace tarn
