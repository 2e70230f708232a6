#pragma once
// What the host-command translators and the link DNS layer share: running
// the host's own tools without a shell, and reading addresses, masks and
// interfaces the way those tools need them.

#include <cstdint>
#include <string>
#include <vector>

namespace tarn {

struct ProgramResult {
    // Exit status; 128 + the signal number when a signal ended the program;
    // -1 when it could not be started (`output` then says why).
    int status = -1;
    // Standard output and standard error together, as the program wrote them.
    std::string output;
};

// The full path of the program `name`: the first match on PATH (absolute
// entries only), then the system's own program directories, so a tool is
// found even under a PATH without the sbin directories. Empty when missing.
std::string find_program(const std::string& name);

// Runs `argv` (argv[0] a full path) without a shell, with `input` as its
// standard input, and waits for it to end.
ProgramResult run_program(const std::vector<std::string>& argv, const std::string& input = {});

// Runs iproute2's `ip` with `args`.
ProgramResult run_ip(const std::vector<std::string>& args);

// `text` with whitespace trimmed from both ends and inner line ends turned
// into "; ", so a tool's message fits on one line after ours.
std::string one_line(const std::string& text);

// Decimal digits only, no sign, at most `max`.
bool parse_decimal(const std::string& text, std::uint32_t max, std::uint32_t* value);
// A dotted-decimal mask with its one-bits contiguous from the top; its length.
bool parse_mask(const std::string& text, int* prefix_length);

// The name of the interface with `index`; empty when there is none.
std::string interface_name(std::uint32_t index);
// True when an interface named `name` exists.
bool interface_exists(const std::string& name);
// The interface that holds the IPv4 `address` (network byte order) as one of
// its own; when `only` is not empty, that interface alone is looked at.
// Empty when none does.
std::string interface_holding(std::uint32_t address, const std::string& only);

}  // namespace tarn
