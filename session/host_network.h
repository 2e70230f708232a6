#pragma once
// The host's side of a session: the default gateway that keeps the tunnel's
// own datagrams off the tunnel, the tunnel adapter's interface index, and the
// fourteen command lines that point the host's addressing, routes and DNS at
// the tunnel at Connect and take the routes back at Disconnect.
//
// Commands are data: host_command() gives the exact text of each, and every
// one runs through run_host_command(), so tests compare and record them
// without touching the host. The text of `server_ip` reaches a command only
// when it is a dotted-decimal address as a whole: commands run through the
// command interpreter with administrator rights, and an edited "Server IP"
// must not become a shell command.

#include <cstdint>
#include <optional>
#include <string>

#include "core/session_state.h"

namespace tarn {

inline constexpr const char* kTunnelAdapterName = "VududuVAR";
// Receives the output of the address assignment (command 1).
inline constexpr const char* kNetshOutputFile = "netsh_output.txt";

inline constexpr int kFirstHostCommand = 1;
inline constexpr int kLastHostCommand = 14;

// What the command lines splice in.
struct HostCommandInputs {
    std::uint32_t interface_index = 0;
    std::string server_ip;
    std::string default_gateway;
};

// The text of command `number` (1 to 14). Nothing for a number outside that
// range, and for commands 3, 7 and 12 when `server_ip` is not one
// dotted-decimal IPv4 address with nothing around it: such a command is not run.
std::optional<std::string> host_command(int number, const HostCommandInputs& in);

// Runs one command line through the session's runner (the host's command
// interpreter when none is set) and waits for it; its exit status.
int run_host_command(SessionState& s, const std::string& line);

// Writes the next hop of the first route to 0.0.0.0, in the table's own
// order, into `default_gateway`. On failure sets "Error: GetIpForwardTable
// failed." or "Error: Failed to find default gateway." and returns false.
bool discover_default_gateway(SessionState& s);

// The interface index of the first adapter, in list order, whose name holds
// "VududuVAR"; nothing when the list cannot be read or none matches. Sets no
// status.
std::optional<std::uint32_t> find_tunnel_interface(SessionState& s);

// The captured output of a command as the status line shows it: each line
// ended by one "\n" (a "\r" before a newline dropped, a last line without a
// newline kept). Empty when the file is missing or empty.
std::string read_command_output(const std::string& path);

// Command 1. When it fails, sets "netsh failed: " followed by the output it
// left in "netsh_output.txt", and returns false.
bool assign_tunnel_address(SessionState& s);

// Commands 2 to 5 (after a first lookup that found `interface_index`).
void run_first_lookup_commands(SessionState& s, std::uint32_t interface_index);

// Commands 6 to 11 (after the second lookup). Exit statuses are ignored.
void run_tunnel_route_commands(SessionState& s, std::uint32_t interface_index);

// What follows a successful address assignment: a first lookup and, when it
// finds the adapter, commands 2 to 5; a second lookup; commands 6 to 11.
// When the second lookup finds nothing, sets "Failed to get TUN interface
// index." and returns false without running 6 to 11.
bool configure_after_address(SessionState& s);

// The whole host configuration of Connect: assign_tunnel_address, then
// configure_after_address. False (with the status set) when either fails.
bool configure_host_network(SessionState& s);

// Commands 12 to 14 with `server_ip` as it is now; statuses ignored.
void remove_tunnel_routes(SessionState& s);

}  // namespace tarn
