#include "platform/sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <string>
#include <unordered_map>

namespace tarn {

namespace {

int fd_of(SocketHandle s) {
    return static_cast<int>(s);
}

// Receives in progress, per descriptor. A close must not give the descriptor
// number back to the system while a receiver it has just woken is still on
// its way out of recvmsg: the number could already name another file. So the
// close waits for those receivers first.
struct Receivers {
    std::mutex mutex;
    std::condition_variable gone;
    std::unordered_map<int, int> in_call;
};

Receivers& receivers() {
    // Never destroyed: a detached worker may still leave a receive while the
    // process exits.
    static Receivers* const r = new Receivers;
    return *r;
}

}  // namespace

// Linux needs no start-up of its socket library.
bool socket_library_start() {
    return true;
}
void socket_library_stop() {}

bool parse_ipv4(std::string_view text, std::uint32_t* address) {
    // inet_pton reads up to a terminator: a zero byte inside the text would
    // hide whatever follows it, so such a text is refused as a whole.
    if (text.find('\0') != std::string_view::npos) {
        return false;
    }
    const std::string terminated(text);
    in_addr converted{};
    if (inet_pton(AF_INET, terminated.c_str(), &converted) != 1) {
        return false;
    }
    if (address != nullptr) {
        *address = converted.s_addr;
    }
    return true;
}

Ipv4Endpoint make_endpoint(std::string_view address_text, std::uint16_t port) {
    Ipv4Endpoint to;
    to.port = htons(port);
    parse_ipv4(address_text, &to.address);  // unchecked: 0.0.0.0 stays
    return to;
}

SocketHandle udp_open() {
    // Close-on-exec: the host commands that Connect runs must not inherit the
    // session socket.
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    return fd < 0 ? kInvalidSocket : fd;
}

std::int64_t udp_send_to(SocketHandle s, const std::uint8_t* data, std::size_t size,
                         const Ipv4Endpoint& to) {
    // Linux delivers a datagram for 0.0.0.0 to this host; Windows refuses it,
    // and a server address that did not convert must make the send fail.
    if (to.address == htonl(INADDR_ANY)) {
        errno = EADDRNOTAVAIL;
        return -1;
    }
    sockaddr_in dest{};
    dest.sin_family = AF_INET;
    dest.sin_port = to.port;
    dest.sin_addr.s_addr = to.address;
    ssize_t sent;
    do {
        sent = sendto(fd_of(s), data, size, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&dest),
                      sizeof dest);
    } while (sent < 0 && errno == EINTR);
    return sent < 0 ? -1 : static_cast<std::int64_t>(sent);
}

std::int64_t udp_receive_from(SocketHandle s, std::uint8_t* buffer, std::size_t capacity,
                              Ipv4Endpoint* from) {
    sockaddr_in peer{};
    iovec part{buffer, capacity};
    msghdr message{};
    message.msg_name = &peer;
    message.msg_namelen = sizeof peer;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    Receivers& r = receivers();
    {
        std::lock_guard lock(r.mutex);
        ++r.in_call[fd_of(s)];
    }
    ssize_t received;
    do {
        received = recvmsg(fd_of(s), &message, 0);
    } while (received < 0 && errno == EINTR);
    const int saved_errno = errno;
    {
        std::lock_guard lock(r.mutex);
        const auto it = r.in_call.find(fd_of(s));
        if (--it->second == 0) {
            r.in_call.erase(it);
            r.gone.notify_all();
        }
    }
    errno = saved_errno;
    if (received < 0) {
        return -1;
    }
    // recvfrom would hand over the cut-off head of a longer datagram as if it
    // were whole; the tunnel must see an error instead, as on Windows.
    if ((message.msg_flags & MSG_TRUNC) != 0) {
        errno = EMSGSIZE;
        return -1;
    }
    if (from != nullptr) {
        from->address = peer.sin_addr.s_addr;
        from->port = peer.sin_port;
    }
    return static_cast<std::int64_t>(received);
}

bool udp_set_receive_timeout(SocketHandle s, std::uint32_t milliseconds) {
    timeval limit{};
    limit.tv_sec = static_cast<time_t>(milliseconds / 1000);
    limit.tv_usec = static_cast<suseconds_t>((milliseconds % 1000) * 1000);
    return setsockopt(fd_of(s), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) == 0;
}

void socket_wake_receivers(SocketHandle s) {
    if (s == kInvalidSocket) {
        return;
    }
    // close() leaves a thread blocked in recvmsg asleep; shutdown() wakes it
    // with 0, and every later receive returns 0 at once. On an unconnected
    // socket it reports ENOTCONN but still does both.
    shutdown(fd_of(s), SHUT_RDWR);
}

void socket_close(SocketHandle s) {
    if (s == kInvalidSocket) {
        return;
    }
    socket_wake_receivers(s);
    Receivers& r = receivers();
    std::unique_lock lock(r.mutex);
    // Woken receivers leave at once: every receive after the shutdown returns.
    r.gone.wait(lock, [&] { return r.in_call.count(fd_of(s)) == 0; });
    close(fd_of(s));
}

}  // namespace tarn
