#include "platform/linux/link_dns.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "platform/linux/host_tools.h"

namespace tarn {

namespace {

// On a tmpfs that the host empties at boot, as the resolver's own records.
constexpr const char* kDefaultStateDirectory = "/run/tarn-vpn/dns";

std::string state_file(const std::string& link) {
    return link_dns_state_directory() + "/" + link;
}

// An interface name as the kernel allows it, so that it also names a file in
// the state directory and nothing outside it.
bool valid_link_name(const std::string& link, std::string* error) {
    if (link.empty() || link.size() >= 16 || link == "." || link == ".." ||
        link.find_first_of("/ \t\n") != std::string::npos) {
        *error = "\"" + link + "\" is not an interface name";
        return false;
    }
    return true;
}

bool make_directories(const std::string& path) {
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        mkdir(path.substr(0, slash).c_str(), 0755);
    }
    return mkdir(path.c_str(), 0755) == 0 || errno == EEXIST;
}

bool write_state(const std::string& link, const std::vector<std::string>& servers,
                 std::string* error) {
    const std::string dir = link_dns_state_directory();
    if (!make_directories(dir)) {
        *error = "cannot create " + dir;
        return false;
    }
    // A new file renamed over the old, so a reader never sees half a list.
    const std::string path = state_file(link);
    const std::string temp = path + ".new";
    {
        std::ofstream out(temp, std::ios::trunc);
        for (const std::string& s : servers) {
            out << s << '\n';
        }
        if (!out) {
            *error = "cannot write " + temp;
            return false;
        }
    }
    if (std::rename(temp.c_str(), path.c_str()) != 0) {
        std::remove(temp.c_str());
        *error = "cannot write " + path;
        return false;
    }
    return true;
}

// Debian's resolvconf orders its records by the patterns of interface-order,
// where "tun*" comes before the physical links; a record named "tun.<link>"
// puts the tunnel's servers first. Other resolvconf flavours take the plain
// link name.
std::string resolvconf_record(const std::string& link) {
    std::ifstream order("/etc/resolvconf/interface-order");
    std::string line;
    while (std::getline(order, line)) {
        if (line.size() > 1 && line.back() == '*' &&
            std::all_of(line.begin(), line.end() - 1, [](char c) {
                return std::isalnum(static_cast<unsigned char>(c)) || c == '-';
            })) {
            return line.substr(0, line.size() - 1) + "." + link;
        }
    }
    return link;
}

bool apply(const std::string& link, const std::vector<std::string>& servers, std::string* error) {
    if (const std::string resolvectl = find_program("resolvectl"); !resolvectl.empty()) {
        std::vector<std::string> argv{resolvectl, "dns", link};
        argv.insert(argv.end(), servers.begin(), servers.end());
        const ProgramResult r = run_program(argv);
        if (r.status != 0) {
            *error = "resolvectl failed: " + one_line(r.output);
            return false;
        }
        return true;
    }
    if (const std::string resolvconf = find_program("resolvconf"); !resolvconf.empty()) {
        std::string records;
        for (const std::string& s : servers) {
            records += "nameserver " + s + "\n";
        }
        const ProgramResult r = run_program({resolvconf, "-a", resolvconf_record(link)}, records);
        if (r.status != 0) {
            *error = "resolvconf failed: " + one_line(r.output);
            return false;
        }
        return true;
    }
    *error =
        "this host has no resolver to give DNS servers to (neither resolvectl nor resolvconf "
        "is installed)";
    return false;
}

}  // namespace

std::string link_dns_state_directory() {
    const char* dir = std::getenv("TARN_DNS_STATE_DIR");
    return dir != nullptr && dir[0] == '/' ? std::string(dir) : std::string(kDefaultStateDirectory);
}

std::vector<std::string> link_dns_servers(const std::string& link) {
    std::vector<std::string> servers;
    std::string unused;
    if (!valid_link_name(link, &unused)) {
        return servers;
    }
    std::ifstream in(state_file(link));
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty()) {
            servers.push_back(line);
        }
    }
    return servers;
}

bool set_link_dns(const std::string& link, const std::vector<std::string>& servers,
                  std::string* error) {
    return valid_link_name(link, error) && apply(link, servers, error) &&
           write_state(link, servers, error);
}

bool add_link_dns(const std::string& link, const std::string& server, std::size_t position,
                  std::string* error) {
    if (!valid_link_name(link, error)) {
        return false;
    }
    std::vector<std::string> servers = link_dns_servers(link);
    if (std::find(servers.begin(), servers.end(), server) != servers.end()) {
        *error = server + " is already a DNS server of " + link;
        return false;
    }
    const std::size_t at = std::min(position == 0 ? 0 : position - 1, servers.size());
    servers.insert(servers.begin() + static_cast<std::ptrdiff_t>(at), server);
    return set_link_dns(link, servers, error);
}

bool revert_link_dns(const std::string& link, std::string* error) {
    if (!valid_link_name(link, error)) {
        return false;
    }
    const std::string path = state_file(link);
    if (access(path.c_str(), F_OK) != 0) {
        return true;
    }
    std::remove(path.c_str());
    ProgramResult r;
    r.status = 0;
    if (const std::string resolvectl = find_program("resolvectl"); !resolvectl.empty()) {
        r = run_program({resolvectl, "revert", link});
    } else if (const std::string resolvconf = find_program("resolvconf"); !resolvconf.empty()) {
        r = run_program({resolvconf, "-d", resolvconf_record(link)});
    }
    if (r.status != 0) {
        *error = "cannot revert the DNS servers of " + link + ": " + one_line(r.output);
        return false;
    }
    return true;
}

}  // namespace tarn
