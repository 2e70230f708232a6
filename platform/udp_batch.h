#pragma once
// The server's UDP socket: bound to one address or all, receiving and sending
// datagrams in batches (one system call for many), and telling for each
// received datagram which local address it was sent to, so the answer can
// leave from that same address.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/sockets.h"

namespace tarn {

// A bound, non-blocking socket; kInvalidSocket with `*error` set on failure
// (EADDRINUSE included). `address` and `port` in host byte order.
SocketHandle udp_open_server(std::uint32_t address, std::uint16_t port, std::string* error);

struct ReceivedDatagram {
    Ipv4Endpoint from;                // network byte order
    std::uint32_t local_address = 0;  // network byte order
    std::size_t size = 0;
    bool truncated = false;  // longer than its slot; the bytes are not whole
    std::uint8_t* data = nullptr;
};

struct ReceiveBatch {
    std::size_t slot_size = 0;
    std::vector<std::uint8_t> storage;
    std::vector<ReceivedDatagram> datagrams;  // filled by udp_receive_batch
};
inline constexpr std::size_t kMaxBatch = 64;
// At most kMaxBatch slots.
void receive_batch_init(ReceiveBatch& batch, std::size_t slots, std::size_t slot_size);
// Receives what is waiting, up to the batch's slots; false on an error other
// than nothing waiting.
bool udp_receive_batch(SocketHandle s, ReceiveBatch& batch);

struct SendItem {
    Ipv4Endpoint to;
    std::uint32_t from_address = 0;  // network byte order; 0: the system chooses
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
};
// Sends them all, as many per system call as it takes; datagrams the system
// refuses are skipped. Returns how many were sent.
std::size_t udp_send_batch(SocketHandle s, const std::vector<SendItem>& items);

void udp_close_server(SocketHandle s);

}  // namespace tarn
