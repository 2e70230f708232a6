#include "platform/ipv4_text.h"

#include <arpa/inet.h>

namespace tarn {

bool ipv4_from_text(std::string_view text, std::uint32_t* address) {
    // inet_pton reads up to a terminator, so a text with a zero byte inside
    // would pass on its first part alone.
    if (text.find('\0') != std::string_view::npos) {
        return false;
    }
    const std::string zero_terminated(text);
    in_addr a{};
    if (inet_pton(AF_INET, zero_terminated.c_str(), &a) != 1) {
        return false;
    }
    *address = a.s_addr;
    return true;
}

bool is_ipv4_text(std::string_view text) {
    std::uint32_t unused;
    return ipv4_from_text(text, &unused);
}

std::string ipv4_to_text(std::uint32_t address) {
    in_addr a{};
    a.s_addr = address;
    char text[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &a, text, sizeof text) == nullptr) {
        return {};
    }
    return text;
}

}  // namespace tarn
