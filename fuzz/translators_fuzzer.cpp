// The `netsh` and `route` translators on any argument list, against a host
// that only records: a fuzzer never runs a command. The first byte picks the
// translator and how the host answers; the rest, split at zero bytes and
// spaces, is the argument list. Whatever the arguments, every `ip` line is
// one the translator means (no argument of ours read as an option of `ip`,
// devices only the host's own), a refusal is one line (or the usage), and an
// applied command did something.

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "platform/ipv4_text.h"
#include "platform/linux/translators/translator_host.h"

namespace {

// The only interface indices the fake host gives a name to. interface_name returns an empty name
// for any other index.
constexpr std::uint32_t kTunnelIndex = 7;
constexpr std::uint32_t kEthernetIndex = 2;

// The two device names the host reports as existing. check_ip_line and both DNS callbacks fail on
// any other device.
bool known_device(const std::string& name) {
    return name == "VududuVAR" || name == "eth0";
}

// An address or prefix in the one canonical form the translators write.
bool canonical_address(const std::string& text) {
    const std::size_t slash = text.find('/');
    const std::string address = text.substr(0, slash);
    std::uint32_t value = 0;
    if (!tarn::ipv4_from_text(address, &value) || tarn::ipv4_to_text(value) != address) {
        return false;
    }
    if (slash == std::string::npos) {
        return true;
    }
    const std::string length = text.substr(slash + 1);
    // The length and digit tests come first, so std::stoi never sees an empty, signed or overlong
    // text it would throw on.
    return !length.empty() && length.size() <= 2 &&
           length.find_first_not_of("0123456789") == std::string::npos && std::stoi(length) <= 32;
}

void check_ip_line(const std::vector<std::string>& args) {
    FUZZ_CHECK(!args.empty());
    // Each ip line must open with "-4" or "link". No later word may begin with '-', so no argument
    // taken from the fuzzed list can reach ip as an option.
    FUZZ_CHECK(args[0] == "-4" || args[0] == "link");
    for (std::size_t i = 0; i < args.size(); ++i) {
        FUZZ_CHECK(!args[i].empty());
        FUZZ_CHECK(i == 0 || args[i][0] != '-');
        if (args[i] == "dev") {
            FUZZ_CHECK(i + 1 < args.size() && known_device(args[i + 1]));
        }
        // After "via", "add" or "exact" there must be a further word. It is either "dev" or a
        // canonical address, so "add" as the last word fails.
        if (args[i] == "via" || args[i] == "add" || args[i] == "exact") {
            FUZZ_CHECK(i + 1 < args.size());
            if (args[i + 1] != "dev") {
                FUZZ_CHECK(canonical_address(args[i + 1]));
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::uint8_t control = data[0];
    std::vector<std::string> args;
    std::string current;
    bool in_arg = false;
    // The bytes after the control byte are split at zero bytes and spaces. A run of separators
    // makes no empty argument, so the bytes "a", space, space, "b", zero give ["a", "b"].
    for (std::size_t i = 1; i < size; ++i) {
        const char c = static_cast<char>(data[i]);
        if (c == '\0' || c == ' ') {
            if (in_arg) {
                args.push_back(current);
            }
            current.clear();
            in_arg = false;
        } else {
            current += c;
            in_arg = true;
        }
    }
    if (in_arg) {
        args.push_back(current);
    }

    std::vector<std::vector<std::string>> ip_lines;
    int dns_changes = 0;
    std::string report;
    // Bit 0 of the control byte picks route over netsh. Bit 1 fails every ip call, bit 2 fails
    // every DNS change, and bit 3 makes the route table unreadable.
    const bool ip_fails = (control & 2) != 0;
    const bool dns_fails = (control & 4) != 0;
    const bool no_routes = (control & 8) != 0;

    tarn::TranslatorHost host;
    // Each argument list is kept, to be checked after the command returns. The answer is status 0,
    // or status 2 with one error line when bit 1 is set.
    host.run_ip = [&](const std::vector<std::string>& a) {
        ip_lines.push_back(a);
        tarn::ProgramResult r;
        r.status = ip_fails ? 2 : 0;
        r.output = ip_fails ? "RTNETLINK answers: File exists\n" : "";
        return r;
    };
    host.interface_exists = [](const std::string& name) { return known_device(name); };
    host.interface_name = [](std::uint32_t index) -> std::string {
        return index == kTunnelIndex ? "VududuVAR" : index == kEthernetIndex ? "eth0" : "";
    };
    host.interface_holding = [](std::uint32_t address, const std::string& only) -> std::string {
        std::uint32_t tunnel = 0;
        tarn::ipv4_from_text("10.0.0.2", &tunnel);
        return address == tunnel && (only.empty() || only == "VududuVAR") ? "VududuVAR" : "";
    };
    // The host returns five fixed rows, or false with no rows when bit 3 is set.
    host.read_routes = [&](std::vector<tarn::Ipv4Route>* rows) {
        rows->clear();
        if (no_routes) {
            return false;
        }
        std::uint32_t a = 0;
        tarn::ipv4_from_text("0.0.0.0", &a);
        rows->push_back({a, 0, 0x0101a8c0});
        rows->push_back({a, 1, 0x0100000a});
        tarn::ipv4_from_text("128.0.0.0", &a);
        rows->push_back({a, 1, 0x0100000a});
        tarn::ipv4_from_text("203.0.113.9", &a);
        rows->push_back({a, 32, 0x0101a8c0});
        rows->push_back({a, 32, 0xfe01a8c0});
        return true;
    };
    host.set_link_dns = [&](const std::string& link, const std::vector<std::string>& servers,
                            std::string* error) {
        // DNS changes must name a known device and canonical servers. Each attempt counts as
        // something done, even when it fails.
        FUZZ_CHECK(known_device(link));
        for (const std::string& server : servers) {
            FUZZ_CHECK(canonical_address(server));
        }
        ++dns_changes;
        *error = dns_fails ? "no resolver" : "";
        return !dns_fails;
    };
    host.add_link_dns = [&](const std::string& link, const std::string& server,
                            std::size_t position, std::string* error) {
        FUZZ_CHECK(known_device(link) && canonical_address(server) && position >= 1);
        ++dns_changes;
        *error = dns_fails ? "no resolver" : "";
        return !dns_fails;
    };
    host.report = [&](const std::string& text) { report += text; };

    const int status =
        (control & 1) != 0 ? tarn::route_command(args, host) : tarn::netsh_command(args, host);

    FUZZ_CHECK(status == 0 || status == 1);
    for (const auto& line : ip_lines) {
        check_ip_line(line);
    }
    // Success must leave no report and must have made an ip call or a DNS change. A refusal must
    // end in a newline and, unless it starts with "Usage: ", hold that newline as its only one.
    if (status == 0) {
        FUZZ_CHECK(report.empty());
        FUZZ_CHECK(!ip_lines.empty() || dns_changes > 0);
    } else {
        FUZZ_CHECK(!report.empty() && report.back() == '\n');
        if (report.rfind("Usage: ", 0) != 0) {
            FUZZ_CHECK(report.find('\n') == report.size() - 1);
        }
    }
    return 0;
}
