#pragma once
// The server's command line:
//   tarn-server --listen ADDR [--port 5555] --key-dir DIR --tun NAME
//               [--pool CIDR] [--ledger PATH] [--quota-mb 500] [--reset-hours 4]

#include <cstdint>
#include <string>
#include <vector>

namespace tarn {

struct ServerOptions {
    std::string listen_text;
    std::uint32_t listen_address = 0;  // host byte order; 0 for every address
    std::uint16_t port = 5555;
    std::string key_dir;
    std::string tun_name;
    std::uint32_t pool_network = 0x0A090000;  // 10.9.0.0/16
    std::uint8_t pool_prefix = 16;
    std::string ledger_path = "ledger.sqlite3";
    std::uint64_t quota_mb = 500;
    std::uint64_t reset_hours = 4;
};

inline constexpr const char* kServerUsage =
    "usage: tarn-server --listen ADDR [--port 5555] --key-dir DIR --tun NAME [--pool CIDR] "
    "[--ledger PATH] [--quota-mb 500] [--reset-hours 4]";

// False with `*error` (one line, without the usage) for a flag that is
// unknown, repeated, missing its value or a required one, or a value that
// does not parse.
bool parse_server_options(const std::vector<std::string>& args, ServerOptions* options,
                          std::string* error);

// "A.B.C.D/N" with no host bits set.
bool parse_cidr(const std::string& text, std::uint32_t* network, std::uint8_t* prefix);

}  // namespace tarn
