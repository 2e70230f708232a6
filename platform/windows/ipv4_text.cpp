#include "platform/ipv4_text.h"

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format on

#include "platform/sockets.h"

namespace tarn {

bool ipv4_from_text(std::string_view text, std::uint32_t* address) {
    // One parser for every address the client reads: the socket layer's.
    return parse_ipv4(text, address);
}

bool is_ipv4_text(std::string_view text) {
    std::uint32_t unused;
    return ipv4_from_text(text, &unused);
}

std::string ipv4_to_text(std::uint32_t address) {
    IN_ADDR a{};
    a.S_un.S_addr = address;
    char text[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &a, text, sizeof text) == nullptr) {
        return {};
    }
    return text;
}

}  // namespace tarn
