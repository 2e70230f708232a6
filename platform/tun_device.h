#pragma once
// The server's own TUN interface: made, given its address, brought up and
// given a route, and gone again when its descriptor closes.

#include <cstddef>
#include <cstdint>
#include <string>

namespace tarn {

// Creates the TUN `name` (no packet information, non-blocking) and returns
// its descriptor, or -1 with `*error` set. An interface of that name that
// already exists is refused: it is someone else's.
int tun_create(const std::string& name, std::string* error);
// Gives the interface `address`/`prefix_length` (host byte order) and brings
// it up.
bool tun_set_address_up(const std::string& name, std::uint32_t address, std::uint8_t prefix_length,
                        std::string* error);
// Adds a route for `network`/`prefix_length` (host byte order) into the
// interface, in the main table.
bool tun_add_route(const std::string& name, std::uint32_t network, std::uint8_t prefix_length,
                   std::string* error);
// One packet; the size, 0 when none is waiting, -1 on failure.
std::int64_t tun_read(int fd, std::uint8_t* buffer, std::size_t capacity);
// One packet; false when the kernel did not take it.
bool tun_write(int fd, const std::uint8_t* packet, std::size_t size);
// Closes the descriptor, which removes the interface with its address and
// routes.
void tun_close(int fd);

}  // namespace tarn
