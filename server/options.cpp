/*
 * Turns the server's argument list into ServerOptions, reading it as flag and value pairs and
 * checking each value as it goes. Numbers go through parse_number, addresses through
 * parse_address, and --pool through parse_cidr, which also refuses set host bits. Any failure
 * stops at once with a one-line message in *error. The required flags and the non-empty paths are
 * checked only after the whole list is read.
 */
#include "server/options.h"

#include <charconv>
#include <set>

#include "platform/sockets.h"
#include "server/address_pool.h"

namespace tarn {

namespace {

// A whole decimal number within [low, high]; nothing else around it.
bool parse_number(const std::string& text, std::uint64_t low, std::uint64_t high,
                  std::uint64_t* out) {
    std::uint64_t value = 0;
    const char* end = text.data() + text.size();
    // from_chars takes no sign or leading space, and p != end refuses trailing text, so "80x", "
    // 80" and "-5" all fail; a value past 2^64 gives an error code rather than wrapping.
    const auto [p, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || p != end || value < low || value > high) {
        return false;
    }
    *out = value;
    return true;
}

bool parse_address(const std::string& text, std::uint32_t* host_order) {
    std::uint32_t network_order = 0;
    if (!parse_ipv4(text, &network_order)) {
        return false;
    }
    const auto* b = reinterpret_cast<const std::uint8_t*>(&network_order);
    *host_order = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) |
                  (std::uint32_t{b[2]} << 8) | b[3];
    return true;
}

}  // namespace

bool parse_cidr(const std::string& text, std::uint32_t* network, std::uint8_t* prefix) {
    const auto slash = text.find('/');
    std::uint64_t length = 0;
    std::uint32_t address = 0;
    if (slash == std::string::npos || !parse_address(text.substr(0, slash), &address) ||
        !parse_number(text.substr(slash + 1), 0, 32, &length)) {
        return false;
    }
    const auto p = static_cast<std::uint8_t>(length);
    if ((address & ~prefix_mask(p)) != 0) {
        return false;
    }
    *network = address;
    *prefix = p;
    return true;
}

bool parse_server_options(const std::vector<std::string>& args, ServerOptions* o,
                          std::string* error) {
    std::set<std::string> seen;
    // Steps by two over flag and value. A lone trailing flag is still checked for being known and
    // repeated before it is reported as missing its value, and a value that looks like a flag is
    // taken as the value.
    for (std::size_t i = 0; i < args.size(); i += 2) {
        const std::string& flag = args[i];
        static const std::set<std::string> known = {"--listen",   "--port",       "--key-dir",
                                                    "--tun",      "--pool",       "--ledger",
                                                    "--quota-mb", "--reset-hours"};
        if (known.count(flag) == 0) {
            *error = "unknown option '" + flag + "'";
            return false;
        }
        if (!seen.insert(flag).second) {
            *error = "option " + flag + " given twice";
            return false;
        }
        if (i + 1 >= args.size()) {
            *error = "option " + flag + " needs a value";
            return false;
        }
        const std::string& value = args[i + 1];
        std::uint64_t number = 0;
        if (flag == "--listen") {
            if (!parse_address(value, &o->listen_address)) {
                *error = "--listen: '" + value + "' is not an IPv4 address";
                return false;
            }
            o->listen_text = value;
        } else if (flag == "--port") {
            if (!parse_number(value, 1, 65535, &number)) {
                *error = "--port: '" + value + "' is not a port (1-65535)";
                return false;
            }
            o->port = static_cast<std::uint16_t>(number);
        } else if (flag == "--key-dir") {
            o->key_dir = value;
        } else if (flag == "--tun") {
            // The kernel's limit: 15 bytes, and no '/' or white space.
            if (value.empty() || value.size() > 15 ||
                value.find_first_of("/ \t\n:") != std::string::npos || value == "." ||
                value == "..") {
                *error = "--tun: '" + value + "' is not an interface name (1-15 characters)";
                return false;
            }
            o->tun_name = value;
        } else if (flag == "--pool") {
            // parse_cidr may already have written the pool fields when the prefix range check
            // fails; the false return ends parsing either way.
            if (!parse_cidr(value, &o->pool_network, &o->pool_prefix) ||
                o->pool_prefix < kPoolMinPrefix || o->pool_prefix > kPoolMaxPrefix) {
                *error = "--pool: '" + value + "' is not a network A.B.C.D/N with N from " +
                         std::to_string(kPoolMinPrefix) + " to " + std::to_string(kPoolMaxPrefix);
                return false;
            }
        } else if (flag == "--ledger") {
            o->ledger_path = value;
        } else if (flag == "--quota-mb") {
            // Up to 2^40 MB keeps the byte figure far inside 64 bits.
            if (!parse_number(value, 1, std::uint64_t{1} << 40, &number)) {
                *error = "--quota-mb: '" + value + "' is not a positive number of MB";
                return false;
            }
            o->quota_mb = number;
        } else if (flag == "--reset-hours") {
            // A window must fit the client's signed 32-bit "reset_in".
            if (!parse_number(value, 1, 596523, &number)) {
                *error = "--reset-hours: '" + value + "' is not a number of hours (1-596523)";
                return false;
            }
            o->reset_hours = number;
        }
    }
    // Checked after the loop, so an earlier bad flag is reported first; among missing ones,
    // --listen is named before --key-dir and --tun.
    for (const char* required : {"--listen", "--key-dir", "--tun"}) {
        if (seen.count(required) == 0) {
            *error = std::string("option ") + required + " is required";
            return false;
        }
    }
    // An empty value passes the loop for both paths. --ledger starts non-empty, so it is empty
    // only when given as an empty argument. key_dir is reported first when both are empty.
    if (o->ledger_path.empty() || o->key_dir.empty()) {
        *error = o->key_dir.empty() ? "--key-dir: empty path" : "--ledger: empty path";
        return false;
    }
    return true;
}

}  // namespace tarn
