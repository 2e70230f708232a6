// The host network configuration against a real kernel: inside the test's own
// network namespace, with the client's own netsh and route translators
// applying the command lines.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/command_runner.h"
#include "platform/ipv4_text.h"
#include "platform/route_table.h"
#include "session/host_network.h"
#include "tests/host_netns_support.h"

namespace tarn {
namespace {

using tarn::testing::all_routes;
using tarn::testing::has_route;
using tarn::testing::shell;

constexpr const char* kServer = "192.168.1.77";

class HostNetworkInNamespace : public tarn::testing::HostNamespaceTest {
  protected:
    void SetUp() override {
        HostNamespaceTest::SetUp();
        if (set_up_stopped()) {
            return;
        }
        // The client's translators first, as at start-up; then, in front of
        // them, whatever resolver stand-in a test puts in.
        ASSERT_TRUE(put_first_on_path(tarn::testing::libexec_directory()));
        ASSERT_TRUE(put_first_on_path(stand_ins));
        write_server_ip(s, kServer);
        std::remove(kNetshOutputFile);
    }
    void TearDown() override {
        HostNamespaceTest::TearDown();
        std::remove(kNetshOutputFile);
    }
    std::string read_dns_log() { return tarn::testing::read_file(dns_log); }

    SessionState s;
};

// The routing-table layer gives the main table alone, in the kernel's order:
// the rows of /proc/net/route, which shows exactly that.
TEST_F(HostNetworkInNamespace, RouteTableIsTheMainTableInKernelOrder) {
    TARN_MUST(
        "ip route add 10.9.0.0/16 via 192.168.1.1 metric 7 && "
        "ip route add 0.0.0.0/1 via 192.168.1.1 metric 3");
    std::vector<Ipv4Route> rows;
    ASSERT_TRUE(read_ipv4_routes(&rows));

    std::vector<Ipv4Route> expected;
    std::istringstream proc(tarn::testing::read_file("/proc/net/route"));
    std::string line;
    std::getline(proc, line);  // column titles
    while (std::getline(proc, line)) {
        std::istringstream fields(line);
        std::string iface, dst, gw, flags, refcnt, use, metric, mask;
        fields >> iface >> dst >> gw >> flags >> refcnt >> use >> metric >> mask;
        // The file prints each address as the host reads its four bytes.
        Ipv4Route row;
        row.destination = static_cast<std::uint32_t>(std::stoul(dst, nullptr, 16));
        row.next_hop = static_cast<std::uint32_t>(std::stoul(gw, nullptr, 16));
        if (row.next_hop == 0) {
            // On-link: the interface's own address stands as the next hop.
            const std::string own = tarn::testing::run_output(
                "ip -4 -o addr show dev " + iface + " | awk '{print $4}' | cut -d/ -f1 | head -1");
            ASSERT_TRUE(ipv4_from_text(own.substr(0, own.find('\n')), &row.next_hop)) << iface;
        }
        row.prefix_length = static_cast<std::uint8_t>(
            __builtin_popcount(static_cast<std::uint32_t>(std::stoul(mask, nullptr, 16))));
        expected.push_back(row);
    }
    ASSERT_EQ(rows.size(), expected.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(ipv4_to_text(rows[i].destination), ipv4_to_text(expected[i].destination)) << i;
        EXPECT_EQ(ipv4_to_text(rows[i].next_hop), ipv4_to_text(expected[i].next_hop)) << i;
        EXPECT_EQ(rows[i].prefix_length, expected[i].prefix_length) << i;
    }
}

TEST_F(HostNetworkInNamespace, DiscoveryFindsTheGatewayOrSaysThereIsNone) {
    ASSERT_TRUE(discover_default_gateway(s));
    EXPECT_STREQ(s.default_gateway, "192.168.1.1");

    TARN_MUST("ip route del default");
    EXPECT_FALSE(discover_default_gateway(s));
    EXPECT_EQ(read_status(s), "Error: Failed to find default gateway.");
}

// A default route without a gateway (a point-to-point link, another tunnel)
// gives the interface's own address, which the route command reads as "on
// this link"; an interface without an IPv4 address gives nothing to go by.
// A route through a link without carrier (a persistent adapter nobody holds)
// does not count.
TEST_F(HostNetworkInNamespace, DiscoveryReadsOnLinkAndSkipsLinksThatAreDown) {
    struct Case {
        const char* name;
        const char* setup;
        const char* gateway;  // null: no gateway found
    };
    const Case cases[] = {
        {"on-link default", "ip route del default && ip route add default dev gw0", "192.168.1.2"},
        {"on-link default of a link without IPv4",
         "ip route del default && ip link add gw9 type veth peer name gw8 && "
         "ip link set gw9 up && ip link set gw8 up && ip route add default dev gw9",
         nullptr},
        {"default through a persistent adapter nobody holds, first in the table",
         "ip route del default && ip addr add 10.0.0.2/24 dev VududuVAR && "
         "ip link set VududuVAR up && ip route add default via 10.0.0.1 dev VududuVAR metric 0 && "
         "ip route add default via 192.168.1.1 metric 1",
         "192.168.1.1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        shell("ip link del gw9 2>/dev/null");
        TARN_MUST(tarn::testing::kNamespaceNetwork);
        TARN_MUST(c.setup);
        std::memset(s.default_gateway, 0, sizeof s.default_gateway);
        set_status(s, "");
        if (c.gateway != nullptr) {
            EXPECT_TRUE(discover_default_gateway(s)) << all_routes();
            EXPECT_STREQ(s.default_gateway, c.gateway) << all_routes();
        } else {
            EXPECT_FALSE(discover_default_gateway(s)) << all_routes();
            EXPECT_EQ(read_status(s), "Error: Failed to find default gateway.");
        }
    }
    shell("ip link del gw9 2>/dev/null");
}

TEST_F(HostNetworkInNamespace, LookupFindsTheAdapterOrAnEarlierLookAlike) {
    const int index = tarn::testing::interface_index("VududuVAR");
    ASSERT_GT(index, 0);
    EXPECT_EQ(find_tunnel_interface(s), static_cast<std::uint32_t>(index));

    // A name holding "VududuVAR" that the list shows first wins.
    TARN_MUST(
        "ip link del VududuVAR && ip tuntap add dev old-VududuVAR mode tun && "
        "ip tuntap add dev VududuVAR mode tun");
    const int earlier = tarn::testing::interface_index("old-VududuVAR");
    EXPECT_EQ(find_tunnel_interface(s), static_cast<std::uint32_t>(earlier));

    TARN_MUST("ip link del VududuVAR && ip link del old-VududuVAR");
    EXPECT_FALSE(find_tunnel_interface(s).has_value());
}

// Connect's commands 1 to 11 and Disconnect's 12 to 14, run by the shell
// through the client's translators, leave the kernel as the tunnel needs it.
TEST_F(HostNetworkInNamespace, ConnectCommandsPointTheHostAtTheTunnelAndDisconnectTakesThemBack) {
    ASSERT_TRUE(tarn::testing::write_recorder(stand_ins, "resolvectl", dns_log, false));
    ASSERT_TRUE(discover_default_gateway(s));
    ASSERT_TRUE(configure_host_network(s)) << read_status(s);

    const auto address = shell("ip -4 -o addr show dev VududuVAR").output;
    EXPECT_NE(address.find("inet 10.0.0.2/24"), std::string::npos) << address;
    EXPECT_NE(shell("ip -o link show dev VududuVAR").output.find(",UP"), std::string::npos);
    for (const char* route : {
             "default via 10.0.0.1 dev VududuVAR metric 1",
             "10.0.0.1 dev VududuVAR scope link metric 25",
             "192.168.1.77 via 192.168.1.1 dev gw0 metric 5",
             // Command 3's route, given no metric, loses to command 7's.
             "192.168.1.77 via 192.168.1.254 dev gw0 metric 25",
             "0.0.0.0/1 via 10.0.0.1 dev VududuVAR metric 6",
             "128.0.0.0/1 via 10.0.0.1 dev VududuVAR metric 6",
         }) {
        EXPECT_TRUE(has_route(route)) << route << " missing from\n" << tarn::testing::all_routes();
    }
    const auto chosen = shell(std::string("ip route get ") + kServer).output;
    EXPECT_NE(chosen.find("via 192.168.1.1 "), std::string::npos) << chosen;

    // Both DNS pairs reached the resolver, the tunnel's link, servers in order.
    EXPECT_EQ(read_dns_log(),
              "dns VududuVAR 1.1.1.1\n"
              "dns VududuVAR 1.1.1.1 8.8.8.8\n"
              "dns VududuVAR 1.1.1.1\n"
              "dns VududuVAR 1.1.1.1 8.8.8.8\n");

    remove_tunnel_routes(s);
    const auto after = tarn::testing::main_routes();
    for (const auto& line : after) {
        EXPECT_EQ(line.rfind("192.168.1.77 ", 0), std::string::npos) << line;
        EXPECT_EQ(line.rfind("0.0.0.0/1 ", 0), std::string::npos) << line;
        EXPECT_EQ(line.rfind("128.0.0.0/1 ", 0), std::string::npos) << line;
    }
    // Disconnect leaves the routes of commands 2 and 6 alone.
    EXPECT_TRUE(has_route("default via 10.0.0.1 dev VududuVAR metric 1"));
    EXPECT_TRUE(has_route("10.0.0.1 dev VududuVAR scope link metric 25"));
}

// The same DNS commands on a host whose resolver is resolvconf.
TEST_F(HostNetworkInNamespace, DnsCommandsReachResolvconfWhenThatIsTheResolver) {
    if (tarn::testing::host_has_program("resolvectl")) {
        GTEST_SKIP() << "this host has resolvectl, which the translator prefers";
    }
    if (access("/etc/resolvconf/interface-order", F_OK) == 0) {
        GTEST_SKIP() << "this host's resolvconf names its records by interface-order";
    }
    ASSERT_TRUE(tarn::testing::write_recorder(stand_ins, "resolvconf", dns_log, true));
    for (const int n : {4, 5, 10, 11}) {
        EXPECT_EQ(run_host_command(s, *host_command(n, {})), 0) << n;
    }
    const std::string one = "-a VududuVAR\nnameserver 1.1.1.1\n";
    const std::string both = "-a VududuVAR\nnameserver 1.1.1.1\nnameserver 8.8.8.8\n";
    EXPECT_EQ(read_dns_log(), one + both + one + both);
}

TEST_F(HostNetworkInNamespace, FailedAddressAssignmentShowsTheTranslatorsMessage) {
    TARN_MUST("ip link del VududuVAR");
    EXPECT_FALSE(configure_host_network(s));
    EXPECT_EQ(read_status(s), "netsh failed: There is no interface named \"VududuVAR\".\n");
}

// A server text built to run a command of its own runs nothing, at Connect
// or at Disconnect, while the commands that do not carry it still run.
TEST_F(HostNetworkInNamespace, InjectedServerTextRunsNothing) {
    const std::string marker = dir.path + "/marker";
    // The danger is real: spliced as it stands, the text runs its command.
    ASSERT_EQ(
        run_shell_command(std::string("route delete ") + kServer + "; touch '" + marker + "'"), 0);
    ASSERT_EQ(access(marker.c_str(), F_OK), 0);
    std::remove(marker.c_str());

    ASSERT_TRUE(discover_default_gateway(s));
    for (const std::string& attack : {
             std::string(kServer) + "; touch '" + marker + "'",
             std::string(kServer) + " & touch '" + marker + "'",
             std::string(kServer) + " | touch '" + marker + "'",
             "$(touch '" + marker + "')",
             "`touch '" + marker + "'`",
         }) {
        write_server_ip(s, attack);
        EXPECT_TRUE(configure_host_network(s)) << read_status(s);
        EXPECT_TRUE(has_route("0.0.0.0/1 via 10.0.0.1 dev VududuVAR metric 6"));
        remove_tunnel_routes(s);
        EXPECT_NE(access(marker.c_str(), F_OK), 0) << attack;
        EXPECT_FALSE(has_route("0.0.0.0/1 via 10.0.0.1 dev VududuVAR metric 6"));
    }
}

}  // namespace
}  // namespace tarn
