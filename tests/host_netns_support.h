#pragma once
// What the host-network tests do inside their own network namespace: shell
// steps, a small network with a gateway and the tunnel adapter, the main
// routing table read back through `ip`, and recording stand-ins for the
// host's resolver tools.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/test_support.h"

namespace tarn::testing {

// The translators as the build installs them beside the client.
inline std::string libexec_directory() {
    const char* runtime = std::getenv("TARN_RUNTIME_DIR");
    return std::string(runtime != nullptr ? runtime : "") + "/libexec";
}

// Where the client's DNS records of the calling process's network namespace
// are kept (one directory per namespace); the test removes it at its start
// and end, so it neither inherits nor leaves records.
inline std::string dns_records_directory() {
    struct stat st {};
    if (stat("/proc/thread-self/ns/net", &st) != 0) {
        return "/run/tarn-vpn/dns/net-unknown";
    }
    return "/run/tarn-vpn/dns/net-" + std::to_string(st.st_ino);
}
inline void remove_dns_records() {
    shell("rm -rf '" + dns_records_directory() + "'");
}

// The test namespace's network: a veth whose near end holds 192.168.1.2/24
// with the default route through 192.168.1.1 (addresses that exist only in
// this namespace), and a TUN named as the client's adapter. Links of an
// earlier test in the same namespace are removed first.
inline const char* kNamespaceNetwork =
    "ip link del gw0 2>/dev/null; ip link del VududuVAR 2>/dev/null; "
    "ip link del old-VududuVAR 2>/dev/null; "
    "ip link add gw0 type veth peer name gw1 && ip addr add 192.168.1.2/24 dev gw0 && "
    "ip link set gw0 up && ip link set gw1 up && ip route add default via 192.168.1.1 && "
    "ip tuntap add dev VududuVAR mode tun";

inline int interface_index(const std::string& name) {
    const ShellResult r = shell("ip -o link show dev " + name);
    return r.status == 0 ? std::atoi(r.output.c_str()) : 0;
}

// Each route of the main table as one line: "DST[ via GW] dev DEV[ scope
// link] metric M", DST "default" for 0.0.0.0/0 and bare for a /32.
inline std::vector<std::string> main_routes() {
    std::vector<std::string> lines;
    const ShellResult r = shell("ip -4 -j route show table main");
    const auto routes = nlohmann::json::parse(r.output, nullptr, false);
    if (!routes.is_array()) {
        ADD_FAILURE() << "ip -j route gave: " << r.output;
        return lines;
    }
    for (const auto& route : routes) {
        std::string line = route.value("dst", "?");
        if (route.contains("gateway")) {
            line += " via " + route.value("gateway", "");
        }
        line += " dev " + route.value("dev", "");
        if (route.value("scope", "") == "link") {
            line += " scope link";
        }
        line += " metric " + std::to_string(route.value("metric", 0));
        lines.push_back(line);
    }
    return lines;
}

inline bool has_route(const std::string& line) {
    const auto routes = main_routes();
    return std::find(routes.begin(), routes.end(), line) != routes.end();
}

inline std::string all_routes() {
    std::string text;
    for (const auto& line : main_routes()) {
        text += "  " + line + "\n";
    }
    return text;
}

// An executable shell script `name` in `directory` that appends its arguments
// (one line) and then its standard input to `log`.
inline bool write_recorder(const std::string& directory, const std::string& name,
                           const std::string& log, bool record_input) {
    const std::string path = directory + "/" + name;
    const std::string body = "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + log + "'\n" +
                             (record_input ? "cat >> '" + log + "'\n" : "");
    return write_file(path, body) && shell("chmod +x '" + path + "'").status == 0;
}

// True when the host has a tool of this name in its own directories.
inline bool host_has_program(const std::string& name) {
    return shell("PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin command -v " +
                 name)
               .status == 0;
}

// Puts PATH back as it was when the test started.
struct PathGuard {
    std::string saved = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    ~PathGuard() { setenv("PATH", saved.c_str(), 1); }
};

// The namespace network, no DNS records of the namespace's before or after,
// and a folder for resolver stand-ins (put on PATH by the test that uses it).
class HostNamespaceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        TARN_REQUIRE_ROOT();
        TARN_MUST(kNamespaceNetwork);
        remove_dns_records();
        dns_log = dir.path + "/dns.log";
        stand_ins = dir.path + "/stand-ins";
        TARN_MUST("mkdir -p '" + stand_ins + "'");
    }
    void TearDown() override { remove_dns_records(); }
    // True when SetUp stopped the test (no root, or a failed step).
    bool set_up_stopped() { return HasFatalFailure() || IsSkipped(); }

    PathGuard path_guard;
    TempDir dir;
    std::string dns_log;
    std::string stand_ins;
};

}  // namespace tarn::testing
