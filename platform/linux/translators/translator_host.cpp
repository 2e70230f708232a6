#include "platform/linux/translators/translator_host.h"

#include <cstdio>

#include "platform/linux/link_dns.h"

namespace tarn {

TranslatorHost real_translator_host() {
    TranslatorHost host;
    host.run_ip = run_ip;
    host.interface_exists = interface_exists;
    host.interface_name = interface_name;
    host.interface_holding = interface_holding;
    // Route deletion reads the table: routes through a link that is down are
    // still there to remove.
    host.read_routes = read_every_ipv4_route;
    host.set_link_dns = set_link_dns;
    host.add_link_dns = add_link_dns;
    host.report = [](const std::string& text) { std::fputs(text.c_str(), stderr); };
    return host;
}

int translator_fail(const TranslatorHost& host, const std::string& message) {
    // Messages quote the arguments, and an argument may hold a line end of
    // its own; the client's status line shows one line.
    host.report(one_line(message) + "\n");
    return 1;
}

}  // namespace tarn
