#pragma once
// The host's network adapters, as the tunnel interface lookup walks them.

#include <cstdint>
#include <string>
#include <vector>

namespace tarn {

struct NetworkAdapter {
    // The name a user knows the adapter by (on Linux the interface name).
    std::string friendly_name;
    std::uint32_t index = 0;
};

// Replaces `adapters` with every adapter of the host, in the host's list
// order. False when the list cannot be read; `adapters` is then empty.
bool list_network_adapters(std::vector<NetworkAdapter>* adapters);

}  // namespace tarn
