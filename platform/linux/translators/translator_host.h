#pragma once
// The two translators as functions of their arguments and of the host they
// act on. The programs hand them the host itself; a caller that must never
// change the host (a fuzzer) hands them one that records what would be run.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/linux/host_tools.h"
#include "platform/route_table.h"

namespace tarn {

struct TranslatorHost {
    // Runs iproute2's `ip` with these arguments.
    std::function<ProgramResult(const std::vector<std::string>& args)> run_ip;
    std::function<bool(const std::string& name)> interface_exists;
    std::function<std::string(std::uint32_t index)> interface_name;
    std::function<std::string(std::uint32_t address, const std::string& only)> interface_holding;
    std::function<bool(std::vector<Ipv4Route>* rows)> read_routes;
    std::function<bool(const std::string& link, const std::vector<std::string>& servers,
                       std::string* error)>
        set_link_dns;
    std::function<bool(const std::string& link, const std::string& server, std::size_t position,
                       std::string* error)>
        add_link_dns;
    // Where the one line of a refusal (or the usage text) goes.
    std::function<void(const std::string& text)> report;
};

// The machine this process runs on; reports go to standard error.
TranslatorHost real_translator_host();

// A translator's way out: the message (one line) reported, exit 1. Whatever
// it reports is what the client shows after "netsh failed: ".
int translator_fail(const TranslatorHost& host, const std::string& message);

// `netsh` with `args` (argv[1] onward): 0 when applied, 1 with a report.
int netsh_command(const std::vector<std::string>& args, const TranslatorHost& host);
// `route` with `args` (argv[1] onward): 0 when applied, 1 with a report.
int route_command(const std::vector<std::string>& args, const TranslatorHost& host);

}  // namespace tarn
