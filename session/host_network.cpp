/*
 * Builds the text of each host command from the session's server address, gateway and adapter
 * index, and runs it through the session's runner or the host shell. Connect calls
 * discover_default_gateway, then assign_tunnel_address, then two lookups of the tunnel adapter
 * with command groups between them; Disconnect runs only the removal group. Every read of routes
 * or adapters and every command goes through the session's hook when one is set, and falls back to
 * the platform call otherwise.
 */
#include "session/host_network.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/adapter_list.h"
#include "platform/command_runner.h"
#include "platform/ipv4_text.h"
#include "platform/own_files.h"
#include "platform/route_table.h"

namespace tarn {

namespace {

const std::string kNetshFailed = "netsh failed: ";

// Commands run in this order at Connect; 12 to 14 at Disconnect.
constexpr int kFirstLookupCommands[] = {2, 3, 4, 5};
constexpr int kTunnelRouteCommands[] = {6, 7, 8, 9, 10, 11};
constexpr int kRemovalCommands[] = {12, 13, 14};

// Gathers the inputs at the moment of running. The gateway buffer is read only up to its capacity,
// so text without a terminator is cut there rather than read past.
HostCommandInputs inputs_now(const SessionState& s, std::uint32_t interface_index) {
    HostCommandInputs in;
    in.interface_index = interface_index;
    in.server_ip = read_server_ip(s);
    in.default_gateway.assign(s.default_gateway,
                              strnlen(s.default_gateway, kDefaultGatewayCapacity));
    return in;
}

template <std::size_t N>
void run_commands(SessionState& s, const int (&numbers)[N], const HostCommandInputs& in) {
    for (const int number : numbers) {
        // A command that host_command refuses, such as 7 with a server text that is not an
        // address, is skipped silently. The rest of the group still runs, and exit statuses are
        // dropped.
        if (const auto line = host_command(number, in)) {
            run_host_command(s, *line);
        }
    }
}

}  // namespace

std::optional<std::string> host_command(int number, const HostCommandInputs& in) {
    const std::string index = std::to_string(in.interface_index);
    // The server's text goes into a command only when it cannot be anything
    // but an address.
    const bool server_ok = is_ipv4_text(in.server_ip);
    switch (number) {
        case 1:
            return "netsh interface ip set address name=\"VududuVAR\" static 10.0.0.2 "
                   "255.255.255.0 > netsh_output.txt 2>&1";
        case 2:
            return "route add 0.0.0.0 mask 0.0.0.0 10.0.0.1 if " + index + " metric 1";
        case 3:
            if (!server_ok) {
                return std::nullopt;
            }
            return "route add " + in.server_ip + " mask 255.255.255.255 192.168.1.254";
        case 4:
            return "netsh interface ip set dns name=\"VududuVAR\" static 1.1.1.1";
        case 5:
            return "netsh interface ip add dns name=\"VududuVAR\" 8.8.8.8 index=2";
        case 6:
            return "route add 10.0.0.1 mask 255.255.255.255 10.0.0.2 if " + index;
        case 7:
            if (!server_ok) {
                return std::nullopt;
            }
            return "route add " + in.server_ip + " mask 255.255.255.255 " + in.default_gateway +
                   " metric 5";
        case 8:
            return "route add 0.0.0.0 mask 128.0.0.0 10.0.0.1 metric 6";
        case 9:
            return "route add 128.0.0.0 mask 128.0.0.0 10.0.0.1 metric 6";
        case 10:
            return "netsh interface ip set dns name=\"VududuVAR\" static 1.1.1.1 validate=no";
        case 11:
            return "netsh interface ip add dns name=\"VududuVAR\" 8.8.8.8 index=2 validate=no";
        case 12:
            if (!server_ok) {
                return std::nullopt;
            }
            return "route delete " + in.server_ip;
        case 13:
            return "route delete 0.0.0.0 mask 128.0.0.0";
        case 14:
            return "route delete 128.0.0.0 mask 128.0.0.0";
        default:
            return std::nullopt;
    }
}

int run_host_command(SessionState& s, const std::string& line) {
    return s.run_command ? s.run_command(line) : run_shell_command(line);
}

bool discover_default_gateway(SessionState& s) {
    std::vector<Ipv4Route> rows;
    const bool read = s.read_routes ? s.read_routes(&rows) : read_ipv4_routes(&rows);
    if (!read) {
        set_status(s, "Error: GetIpForwardTable failed.");
        return false;
    }
    // The first row to 0.0.0.0 wins, whatever its mask: the table's own order
    // decides, as on the host that this behaviour comes from.
    for (const Ipv4Route& row : rows) {
        if (row.destination == 0) {
            const std::string text = ipv4_to_text(row.next_hop);
            // The text is cut to leave one byte for the terminator, and the rest of the buffer is
            // zeroed, so no part of an earlier, longer gateway survives behind a shorter one.
            const std::size_t n = std::min(text.size(), kDefaultGatewayCapacity - 1);
            std::memcpy(s.default_gateway, text.data(), n);
            std::memset(s.default_gateway + n, 0, kDefaultGatewayCapacity - n);
            return true;
        }
    }
    set_status(s, "Error: Failed to find default gateway.");
    return false;
}

std::optional<std::uint32_t> find_tunnel_interface(SessionState& s) {
    std::vector<NetworkAdapter> adapters;
    const bool listed =
        s.list_adapters ? s.list_adapters(&adapters) : list_network_adapters(&adapters);
    if (!listed) {
        return std::nullopt;
    }
    for (const NetworkAdapter& a : adapters) {
        // A substring match: an adapter whose friendly name merely contains the name, for example
        // with a suffix, also matches, and the first one in list order wins.
        if (a.friendly_name.find(kTunnelAdapterName) != std::string::npos) {
            return a.index;
        }
    }
    return std::nullopt;
}

std::string read_command_output(const std::string& path) {
    // Never through a link or from a FIFO planted under the name.
    std::string raw;
    if (!read_own_file(path, &raw)) {
        return {};
    }
    std::string out;
    out.reserve(raw.size() + 1);
    for (std::size_t i = 0; i < raw.size(); ++i) {
        // Only a \r directly before \n is dropped: "a\r\nb" becomes "a\nb\n", while a lone \r
        // elsewhere is kept.
        if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') {
            continue;
        }
        out += raw[i];
    }
    if (!out.empty() && out.back() != '\n') {
        out += '\n';
    }
    return out;
}

bool assign_tunnel_address(SessionState& s) {
    // The command's redirection writes into the working directory as root:
    // the runner makes its file exclusively, whatever is planted there.
    const std::string line = *host_command(1, {});
    const int status =
        s.run_command ? s.run_command(line) : run_shell_command_writing(line, kNetshOutputFile);
    if (status == 0) {
        return true;
    }
    set_status(s, kNetshFailed + read_command_output(kNetshOutputFile));
    return false;
}

void run_first_lookup_commands(SessionState& s, std::uint32_t interface_index) {
    run_commands(s, kFirstLookupCommands, inputs_now(s, interface_index));
}

void run_tunnel_route_commands(SessionState& s, std::uint32_t interface_index) {
    run_commands(s, kTunnelRouteCommands, inputs_now(s, interface_index));
}

bool configure_after_address(SessionState& s) {
    // A first lookup that finds nothing only skips commands 2 to 5. The second lookup is taken
    // afresh, and its index, not the first one, is spliced into commands 6 to 11.
    if (const auto first = find_tunnel_interface(s)) {
        run_first_lookup_commands(s, *first);
    }
    const auto second = find_tunnel_interface(s);
    if (!second) {
        set_status(s, "Failed to get TUN interface index.");
        return false;
    }
    run_tunnel_route_commands(s, *second);
    return true;
}

bool configure_host_network(SessionState& s) {
    return assign_tunnel_address(s) && configure_after_address(s);
}

void remove_tunnel_routes(SessionState& s) {
    // Only the server's text: this may run on the inbound pump's thread, and
    // `default_gateway` belongs to the thread that runs Connect.
    HostCommandInputs in;
    in.server_ip = read_server_ip(s);
    run_commands(s, kRemovalCommands, in);
}

}  // namespace tarn
