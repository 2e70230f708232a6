#include "platform/linux/link_dns.h"

#include <dirent.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fstream>

#include "platform/linux/host_tools.h"

namespace tarn {

namespace {

// On a tmpfs that the host empties at boot, as the resolver's own records.
// Only root writes there; the client reads no environment to move it.
constexpr const char* kStateRoot = "/run/tarn-vpn/dns";

// Who made a namespace's directory: the namespace's cookie, which the kernel
// never hands out twice, while a namespace's inode number is reused once the
// namespace is gone.
constexpr const char* kOwnerFile = ".netns-cookie";

std::string namespace_cookie() {
    const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        return {};
    }
    std::uint64_t cookie = 0;
    socklen_t length = sizeof cookie;
    const bool ok = getsockopt(sock, SOL_SOCKET, SO_NETNS_COOKIE, &cookie, &length) == 0;
    close(sock);
    return ok ? std::to_string(cookie) : std::string();
}

std::string read_first_line(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// The file names in `dir` that can be records: link names, no dot files and
// no half-written ".new" files.
std::vector<std::string> record_names(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) {
        return names;
    }
    while (const dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name.empty() || name[0] == '.' || name.size() >= IFNAMSIZ) {
            continue;
        }
        names.push_back(name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

// True when the directory of this namespace's records holds records of this
// namespace, and not of an earlier one that had the same inode number.
bool directory_is_ours(const std::string& dir) {
    const std::string owner = read_first_line(dir + "/" + kOwnerFile);
    return owner.empty() || owner == namespace_cookie();
}

// Makes the directory this namespace's own before a record goes in. Records
// left by a namespace that is gone are dropped: its links went with it, and
// nothing in this namespace may undo what it told the resolver.
bool claim_directory(const std::string& dir) {
    if (!directory_is_ours(dir)) {
        for (const std::string& name : record_names(dir)) {
            std::remove((dir + "/" + name).c_str());
        }
    }
    const std::string cookie = namespace_cookie();
    if (cookie.empty()) {
        return true;
    }
    std::ofstream out(dir + "/" + kOwnerFile, std::ios::trunc);
    out << cookie << '\n';
    return static_cast<bool>(out);
}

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
    if (!make_directories(dir) || !claim_directory(dir)) {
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
    // Records are kept per network namespace: a link of that name in another
    // namespace is another link, and one namespace must never undo what a
    // client in another told the resolver.
    struct stat st {};
    if (stat("/proc/thread-self/ns/net", &st) != 0) {
        return std::string(kStateRoot) + "/net-unknown";
    }
    return std::string(kStateRoot) + "/net-" + std::to_string(st.st_ino);
}

std::vector<std::string> link_dns_servers(const std::string& link) {
    std::vector<std::string> servers;
    std::string unused;
    if (!valid_link_name(link, &unused)) {
        return servers;
    }
    if (!directory_is_ours(link_dns_state_directory())) {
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
    const std::string dir = link_dns_state_directory();
    const std::string path = state_file(link);
    if (!directory_is_ours(dir) || access(path.c_str(), F_OK) != 0) {
        return true;
    }
    std::remove(path.c_str());
    ProgramResult r;
    r.status = 0;
    if (const std::string resolvectl = find_program("resolvectl"); !resolvectl.empty()) {
        // systemd-resolved forgets a link's servers when the link goes, and
        // refuses to name a link that is gone.
        if (interface_exists(link)) {
            r = run_program({resolvectl, "revert", link});
        }
    } else if (const std::string resolvconf = find_program("resolvconf"); !resolvconf.empty()) {
        r = run_program({resolvconf, "-d", resolvconf_record(link)});
    }
    if (r.status != 0) {
        *error = "cannot revert the DNS servers of " + link + ": " + one_line(r.output);
        return false;
    }
    return true;
}

std::vector<std::string> links_with_dns_records() {
    const std::string dir = link_dns_state_directory();
    std::vector<std::string> links;
    if (!directory_is_ours(dir)) {
        return links;
    }
    std::string unused;
    for (const std::string& name : record_names(dir)) {
        const bool half_written = name.size() > 4 && name.compare(name.size() - 4, 4, ".new") == 0;
        if (!half_written && valid_link_name(name, &unused)) {
            links.push_back(name);
        }
    }
    return links;
}

void revert_dns_of_vanished_links() {
    for (const std::string& link : links_with_dns_records()) {
        if (!interface_exists(link)) {
            std::string unused;
            (void)revert_link_dns(link, &unused);
        }
    }
}

}  // namespace tarn
