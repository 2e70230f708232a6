#pragma once
// IPv4 addresses as dotted-decimal text, converted by the host's own
// inet_pton and inet_ntop so the client agrees with every tool it hands them to.

#include <cstdint>
#include <string>
#include <string_view>

namespace tarn {

// True when the whole of `text` is one dotted-decimal IPv4 address, as
// inet_pton accepts it: four decimal parts and nothing around them.
bool is_ipv4_text(std::string_view text);
// `text` as an address in network byte order; false when is_ipv4_text is.
bool ipv4_from_text(std::string_view text, std::uint32_t* address);
// An address in network byte order as dotted-decimal text.
std::string ipv4_to_text(std::uint32_t address);

}  // namespace tarn
