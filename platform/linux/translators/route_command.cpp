// `route` for the client's command lines on Linux: "route add" and
// "route delete" in the forms the client runs, applied with iproute2.
// Installed in the client's own libexec directory, never on the system's
// PATH, where it would shadow net-tools' own `route`.

#include "platform/linux/translators/translator_host.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/ipv4_text.h"

namespace tarn {

namespace {

// A route given no metric loses to every metric the client gives (1, 5, 6),
// as Windows gives it its interface's automatic metric, 25 for a gigabit
// link. Were it 0, the server's host route through the fixed 192.168.1.254
// would beat the one through the discovered gateway (metric 5) on a
// 192.168.1.0/24 network.
constexpr std::uint32_t kDefaultMetric = 25;
// Windows's route takes metrics up to this.
constexpr std::uint32_t kMaxMetric = 9999;

constexpr const char* kUsage =
    "Usage: route add DESTINATION mask MASK GATEWAY [if INDEX] [metric METRIC]\n"
    "       route delete DESTINATION [mask MASK]\n"
    "(the client's own route: it knows these forms only)\n";

int usage(const TranslatorHost& host) {
    host.report(kUsage);
    return 1;
}

// DESTINATION with MASK, checked the way the host's tool would: the
// destination may have no bit outside the mask.
bool parse_prefix(const std::string& destination, const std::string& mask, std::uint32_t* address,
                  int* prefix_length) {
    std::uint32_t mask_bits = 0;
    if (!ipv4_from_text(destination, address) || !ipv4_from_text(mask, &mask_bits) ||
        !parse_mask(mask, prefix_length)) {
        return false;
    }
    return (*address & ~mask_bits) == 0;
}

int add_route(const TranslatorHost& host, const std::vector<std::string>& a) {
    // add D mask M G [if N] [metric K]
    if (a.size() < 5 || a[2] != "mask") {
        return usage(host);
    }
    std::size_t next = 5;
    std::uint32_t index = 0;
    bool has_index = false;
    std::uint32_t metric = kDefaultMetric;
    if (next < a.size() && a[next] == "if") {
        if (next + 1 >= a.size() || !parse_decimal(a[next + 1], UINT32_MAX, &index)) {
            return usage(host);
        }
        has_index = true;
        next += 2;
    }
    if (next < a.size() && a[next] == "metric") {
        if (next + 1 >= a.size() || !parse_decimal(a[next + 1], kMaxMetric, &metric) ||
            metric == 0) {
            return usage(host);
        }
        next += 2;
    }
    if (next != a.size()) {
        return usage(host);
    }

    // `ip` names an interface only by its name.
    std::string device;
    if (has_index) {
        device = host.interface_name(index);
        if (device.empty()) {
            return translator_fail(host, "The route addition failed: no interface has the index " +
                                             std::to_string(index) + ".");
        }
    }
    std::uint32_t destination = 0;
    int prefix_length = 0;
    std::uint32_t gateway = 0;
    if (!parse_prefix(a[1], a[3], &destination, &prefix_length) ||
        !ipv4_from_text(a[4], &gateway)) {
        return translator_fail(host, "The route addition failed: \"" + a[1] + " mask " + a[3] +
                                         " " + a[4] + "\" is not a destination, mask and gateway.");
    }
    const std::string prefix = ipv4_to_text(destination) + "/" + std::to_string(prefix_length);
    std::vector<std::string> args{"-4", "route", "add", prefix};
    // A gateway that is an address of the interface itself means "on this
    // link": the route has no next hop beyond the interface.
    const std::string holder = host.interface_holding(gateway, device);
    if (!holder.empty()) {
        args.insert(args.end(), {"dev", holder, "scope", "link"});
    } else {
        args.insert(args.end(), {"via", ipv4_to_text(gateway)});
        if (!device.empty()) {
            args.insert(args.end(), {"dev", device});
        }
    }
    args.insert(args.end(), {"metric", std::to_string(metric)});
    const ProgramResult r = host.run_ip(args);
    if (r.status != 0) {
        return translator_fail(host, "The route addition failed: " + one_line(r.output));
    }
    return 0;
}

// Every route to the destination goes, as with the Windows command: `ip
// route del` would remove only the first match, so each prefix length found
// is flushed whole.
int delete_routes(const TranslatorHost& host, const std::vector<std::string>& a) {
    // delete D [mask M]
    std::uint32_t destination = 0;
    int wanted_length = -1;
    if (a.size() == 2) {
        if (!ipv4_from_text(a[1], &destination)) {
            return translator_fail(
                host, "The route deletion failed: \"" + a[1] + "\" is not an IPv4 address.");
        }
    } else if (a.size() == 4 && a[2] == "mask") {
        if (!parse_prefix(a[1], a[3], &destination, &wanted_length)) {
            return translator_fail(host, "The route deletion failed: \"" + a[1] + " mask " + a[3] +
                                             "\" is not a destination and mask.");
        }
    } else {
        return usage(host);
    }

    std::vector<Ipv4Route> rows;
    if (!host.read_routes(&rows)) {
        return translator_fail(host,
                               "The route deletion failed: the routing table cannot be read.");
    }
    std::vector<int> lengths;
    for (const Ipv4Route& row : rows) {
        const int length = row.prefix_length;
        if (row.destination == destination && (wanted_length < 0 || length == wanted_length) &&
            std::find(lengths.begin(), lengths.end(), length) == lengths.end()) {
            lengths.push_back(length);
        }
    }
    if (lengths.empty()) {
        return translator_fail(host, "The route deletion failed: Element not found.");
    }
    for (const int length : lengths) {
        const ProgramResult r = host.run_ip(
            {"-4", "route", "flush", "exact",
             ipv4_to_text(destination) + "/" + std::to_string(length), "table", "main"});
        if (r.status != 0) {
            return translator_fail(host, "The route deletion failed: " + one_line(r.output));
        }
    }
    return 0;
}

}  // namespace

int route_command(const std::vector<std::string>& a, const TranslatorHost& host) {
    if (!a.empty() && a[0] == "add") {
        return add_route(host, a);
    }
    if (!a.empty() && a[0] == "delete") {
        return delete_routes(host, a);
    }
    return usage(host);
}

}  // namespace tarn
