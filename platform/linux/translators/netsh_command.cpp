// `netsh` for the client's command lines on Linux: the three forms of
// "netsh interface ip" that the client runs, applied with iproute2 and the
// host's resolver. Installed in the client's own libexec directory, never on
// the system's PATH. On failure it prints one readable line and exits 1; the
// client shows that line after "netsh failed: ".

#include "platform/linux/translators/translator_host.h"

#include <cstdint>
#include <string>
#include <vector>

#include "platform/ipv4_text.h"

namespace tarn {

namespace {

constexpr const char* kUsage =
    "Usage: netsh interface ip set address name=NAME static ADDRESS MASK\n"
    "       netsh interface ip set dns name=NAME static SERVER [validate=no]\n"
    "       netsh interface ip add dns name=NAME SERVER index=POSITION [validate=no]\n"
    "(the client's own netsh: it knows these forms only)\n";

int usage(const TranslatorHost& host) {
    host.report(kUsage);
    return 1;
}

// "name=X" gives X; the shell has already taken the quotes away.
bool take_name(const std::string& arg, std::string* name) {
    static const std::string kPrefix = "name=";
    if (arg.compare(0, kPrefix.size(), kPrefix) != 0 || arg.size() == kPrefix.size()) {
        return false;
    }
    *name = arg.substr(kPrefix.size());
    return true;
}

int no_interface(const TranslatorHost& host, const std::string& name) {
    return translator_fail(host, "There is no interface named \"" + name + "\".");
}

// Windows gives the adapter this one address; here the link also comes up,
// which a new adapter there does by itself.
int set_address(const TranslatorHost& host, const std::string& name, const std::string& address,
                const std::string& mask) {
    int prefix = 0;
    if (!is_ipv4_text(address) || !parse_mask(mask, &prefix)) {
        return translator_fail(
            host, "\"" + address + " " + mask + "\" is not an IPv4 address with a valid mask.");
    }
    if (!host.interface_exists(name)) {
        return no_interface(host, name);
    }
    const std::string cidr = address + "/" + std::to_string(prefix);
    const std::vector<std::vector<std::string>> steps = {
        {"-4", "address", "flush", "dev", name},
        {"-4", "address", "add", cidr, "dev", name},
        {"link", "set", "dev", name, "up"},
    };
    for (const auto& step : steps) {
        const ProgramResult r = host.run_ip(step);
        if (r.status != 0) {
            return translator_fail(host, "Could not set the address " + cidr + " on \"" + name +
                                             "\": " + one_line(r.output));
        }
    }
    return 0;
}

int dns_result(const TranslatorHost& host, bool ok, const std::string& name,
               const std::string& error) {
    return ok ? 0
              : translator_fail(host,
                                "Could not set the DNS servers of \"" + name + "\": " + error);
}

int set_dns(const TranslatorHost& host, const std::string& name, const std::string& server) {
    if (!is_ipv4_text(server)) {
        return translator_fail(host, "\"" + server + "\" is not an IPv4 address.");
    }
    if (!host.interface_exists(name)) {
        return no_interface(host, name);
    }
    std::string error;
    return dns_result(host, host.set_link_dns(name, {server}, &error), name, error);
}

int add_dns(const TranslatorHost& host, const std::string& name, const std::string& server,
            const std::string& index_arg) {
    static const std::string kPrefix = "index=";
    std::uint32_t position = 0;
    if (index_arg.compare(0, kPrefix.size(), kPrefix) != 0 ||
        !parse_decimal(index_arg.substr(kPrefix.size()), 1000, &position) || position == 0) {
        return usage(host);
    }
    if (!is_ipv4_text(server)) {
        return translator_fail(host, "\"" + server + "\" is not an IPv4 address.");
    }
    if (!host.interface_exists(name)) {
        return no_interface(host, name);
    }
    std::string error;
    return dns_result(host, host.add_link_dns(name, server, position, &error), name, error);
}

}  // namespace

int netsh_command(const std::vector<std::string>& args, const TranslatorHost& host) {
    std::vector<std::string> a = args;
    // "validate=no" asks Windows not to probe a DNS server; nothing here
    // probes, so the DNS forms read the same with it or without it.
    bool validate_no = false;
    if (!a.empty() && a.back() == "validate=no") {
        a.pop_back();
        validate_no = true;
    }
    std::string name;
    if (a.size() < 7 || a[0] != "interface" || a[1] != "ip" || !take_name(a[4], &name)) {
        return usage(host);
    }
    if (a.size() == 8 && a[2] == "set" && a[3] == "address" && a[5] == "static" && !validate_no) {
        return set_address(host, name, a[6], a[7]);
    }
    if (a.size() == 7 && a[2] == "set" && a[3] == "dns" && a[5] == "static") {
        return set_dns(host, name, a[6]);
    }
    if (a.size() == 7 && a[2] == "add" && a[3] == "dns") {
        return add_dns(host, name, a[5], a[6]);
    }
    return usage(host);
}

}  // namespace tarn
