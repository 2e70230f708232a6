/*
 * Serves UDP on Linux: one non-blocking socket bound with IP_PKTINFO, batches of datagrams
 * received with recvmmsg into the fixed slots of a ReceiveBatch, and batches sent with sendmmsg,
 * each with an optional source address. receive_batch_init must come before udp_receive_batch.
 * Each received datagram points into batch.storage, so it stays valid only until the next receive
 * or init. The local address recorded for a received datagram is the address that a reply can be
 * sent from, through SendItem's from_address.
 */
#include "platform/udp_batch.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tarn {

namespace {

// Room for one IP_PKTINFO control message per datagram, including CMSG_SPACE padding.
constexpr std::size_t kControlSize = CMSG_SPACE(sizeof(in_pktinfo));

}  // namespace

SocketHandle udp_open_server(std::uint32_t address, std::uint16_t port, std::string* error) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_UDP);
    if (fd < 0) {
        *error = std::string("socket: ") + std::strerror(errno);
        return kInvalidSocket;
    }
    const int on = 1;
    // Without the local address of each datagram, a server listening on
    // 0.0.0.0 would answer from whatever address the route picks, and the
    // client takes datagrams only from the address it sent to.
    if (setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0) {
        *error = std::string("IP_PKTINFO: ") + std::strerror(errno);
        close(fd);
        return kInvalidSocket;
    }
    // Room for bursts from many clients between two turns of the loop.
    const int buffer = 4 << 20;
    // Results are ignored: the kernel may cap the requested 4 MiB (4 << 20), and the socket works
    // either way.
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    local.sin_addr.s_addr = htonl(address);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
        *error = std::string("cannot listen on ") + text + ":" + std::to_string(port) + ": " +
                 std::strerror(errno);
        close(fd);
        return kInvalidSocket;
    }
    return fd;
}

void receive_batch_init(ReceiveBatch& batch, std::size_t slots, std::size_t slot_size) {
    // The stack arrays in udp_receive_batch hold kMaxBatch entries, so slots is kept within
    // 1..kMaxBatch; a request for 0 slots gets 1.
    slots = std::clamp<std::size_t>(slots, 1, kMaxBatch);
    batch.slot_size = slot_size;
    // One contiguous buffer, in which slot i starts at i * slot_size.
    batch.storage.assign(slots * slot_size, 0);
    batch.datagrams.clear();
    batch.datagrams.reserve(slots);
}

bool udp_receive_batch(SocketHandle s, ReceiveBatch& batch) {
    batch.datagrams.clear();
    // The slot count is derived from the storage; the max with 1 avoids dividing by zero when
    // slot_size is 0.
    const std::size_t slots = batch.storage.size() / std::max<std::size_t>(batch.slot_size, 1);
    mmsghdr messages[kMaxBatch];
    iovec parts[kMaxBatch];
    sockaddr_in peers[kMaxBatch];
    alignas(cmsghdr) unsigned char control[kMaxBatch][kControlSize];
    std::memset(messages, 0, sizeof messages);
    for (std::size_t i = 0; i < slots; ++i) {
        parts[i] = {batch.storage.data() + i * batch.slot_size, batch.slot_size};
        messages[i].msg_hdr.msg_name = &peers[i];
        // Reset on every call because the kernel writes back the length of the address it stores.
        messages[i].msg_hdr.msg_namelen = sizeof peers[i];
        messages[i].msg_hdr.msg_iov = &parts[i];
        messages[i].msg_hdr.msg_iovlen = 1;
        messages[i].msg_hdr.msg_control = control[i];
        messages[i].msg_hdr.msg_controllen = kControlSize;
    }
    int n;
    do {
        n = recvmmsg(static_cast<int>(s), messages, static_cast<unsigned>(slots), MSG_DONTWAIT,
                     nullptr);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        // Nothing waiting is not an error: the result is true with no datagrams, and false only
        // for other failures.
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    for (int i = 0; i < n; ++i) {
        const msghdr& h = messages[i].msg_hdr;
        ReceivedDatagram d;
        d.from.address = peers[i].sin_addr.s_addr;
        d.from.port = peers[i].sin_port;
        d.size = messages[i].msg_len;
        // Set when a datagram was longer than its slot; callers must check it, because the slot
        // holds only its head.
        d.truncated = (h.msg_flags & MSG_TRUNC) != 0;
        d.data = static_cast<std::uint8_t*>(parts[i].iov_base);
        for (const cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr;
             c = CMSG_NXTHDR(const_cast<msghdr*>(&h), const_cast<cmsghdr*>(c))) {
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                in_pktinfo info{};
                std::memcpy(&info, CMSG_DATA(c), sizeof info);
                // The address the datagram was sent to. It stays at its default when no IP_PKTINFO
                // message arrives.
                d.local_address = info.ipi_addr.s_addr;
            }
        }
        batch.datagrams.push_back(d);
    }
    return true;
}

std::size_t udp_send_batch(SocketHandle s, const std::vector<SendItem>& items) {
    std::size_t sent = 0;
    std::size_t next = 0;
    while (next < items.size()) {
        // Items go out in chunks of at most kMaxBatch; for example, kMaxBatch + 3 items take two
        // calls when nothing fails.
        const std::size_t count = std::min(kMaxBatch, items.size() - next);
        mmsghdr messages[kMaxBatch];
        iovec parts[kMaxBatch];
        sockaddr_in peers[kMaxBatch];
        alignas(cmsghdr) unsigned char control[kMaxBatch][kControlSize];
        std::memset(messages, 0, sizeof messages);
        // Zeroed so that the unused fields of each in_pktinfo are zero.
        std::memset(control, 0, sizeof control);
        for (std::size_t i = 0; i < count; ++i) {
            const SendItem& item = items[next + i];
            parts[i] = {const_cast<std::uint8_t*>(item.data), item.size};
            peers[i] = {};
            peers[i].sin_family = AF_INET;
            peers[i].sin_port = item.to.port;
            peers[i].sin_addr.s_addr = item.to.address;
            msghdr& h = messages[i].msg_hdr;
            h.msg_name = &peers[i];
            h.msg_namelen = sizeof peers[i];
            h.msg_iov = &parts[i];
            h.msg_iovlen = 1;
            // A from_address of 0 adds no control message, so the kernel picks the source address
            // by route. Otherwise ipi_spec_dst sets it.
            if (item.from_address != 0) {
                h.msg_control = control[i];
                h.msg_controllen = kControlSize;
                cmsghdr* c = CMSG_FIRSTHDR(&h);
                c->cmsg_level = IPPROTO_IP;
                c->cmsg_type = IP_PKTINFO;
                c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
                in_pktinfo info{};
                info.ipi_spec_dst.s_addr = item.from_address;
                std::memcpy(CMSG_DATA(c), &info, sizeof info);
            }
        }
        int n;
        do {
            n = sendmmsg(static_cast<int>(s), messages, static_cast<unsigned>(count), 0);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) {
            // The first of these is refused (or the buffer is full): it is
            // dropped, as a router drops, and the rest still get their turn.
            ++next;
            continue;
        }
        sent += static_cast<std::size_t>(n);
        // sendmmsg stops at the first datagram it cannot send. The next turn starts at that item,
        // so a failing item fails alone there and is skipped, and the loop always advances.
        next += static_cast<std::size_t>(n);
    }
    // Counts only datagrams the kernel accepted, not the skipped ones.
    return sent;
}

void udp_close_server(SocketHandle s) {
    if (s != kInvalidSocket) {
        close(static_cast<int>(s));
    }
}

}  // namespace tarn
