// The client's own `netsh` and `route`, run as the shell runs them, against
// the kernel of the test's own network namespace.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "platform/linux/link_dns.h"
#include "tests/host_netns_support.h"

namespace tarn {
namespace {

using tarn::testing::has_route;
using tarn::testing::ShellResult;

class Translators : public tarn::testing::HostNamespaceTest {
  protected:
    void SetUp() override {
        HostNamespaceTest::SetUp();
        if (set_up_stopped()) {
            return;
        }
        const std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
        setenv("PATH", (stand_ins + ":" + path).c_str(), 1);
        // Kept as text, ready to go after "if" in route arguments.
        index = std::to_string(tarn::testing::interface_index("VududuVAR"));
    }

    // Run through the shell, so quotes in args, such as those around the name, are removed before
    // netsh sees them.
    static ShellResult netsh(const std::string& args) {
        return tarn::testing::shell(tarn::testing::libexec_directory() + "/netsh " + args);
    }
    static ShellResult route(const std::string& args) {
        return tarn::testing::shell(tarn::testing::libexec_directory() + "/route " + args);
    }
    void give_tunnel_its_address() {
        const ShellResult r =
            netsh("interface ip set address name=\"VududuVAR\" static 10.0.0.2 255.255.255.0");
        ASSERT_EQ(r.status, 0) << r.output;
    }

    std::string index;
};

// Any form outside the accepted grammar exits non-zero with the usage text at the start of its
// output, such as a missing mask, dhcp, validate on set address, ipv6, or an add dns index that is
// missing, zero or not a number.
TEST_F(Translators, AnyOtherFormGetsTheUsageAndFails) {
    for (const char* args : {
             "",
             "interface ip show config",
             "interface ip set address name=VududuVAR static 10.0.0.2",
             "interface ip set address name= static 10.0.0.2 255.255.255.0",
             "interface ip set address name=VududuVAR dhcp",
             "interface ip set address name=VududuVAR static 10.0.0.2 255.255.255.0 validate=no",
             "interface ipv6 set dns name=VududuVAR static 1.1.1.1",
             "interface ip set dns name=VududuVAR static 1.1.1.1 validate=yes",
             "interface ip add dns name=VududuVAR 8.8.8.8",
             "interface ip add dns name=VududuVAR 8.8.8.8 index=0",
             "interface ip add dns name=VududuVAR 8.8.8.8 index=two",
         }) {
        const ShellResult r = netsh(args);
        EXPECT_NE(r.status, 0) << "netsh " << args;
        EXPECT_EQ(r.output.rfind("Usage: netsh", 0), 0u) << "netsh " << args << "\n" << r.output;
    }
    // Metrics 0 and 10000 are out of range; "if" after the metric is refused while "if N metric M"
    // is accepted below; trailing words, a bare mask and a delete mask without its keyword are
    // refused.
    for (const char* args : {
             "",
             "print",
             "change 10.9.0.0 mask 255.255.0.0 192.168.1.1",
             "add 10.9.0.0 192.168.1.1",
             "add 10.9.0.0 mask 255.255.0.0",
             "add 10.9.0.0 mask 255.255.0.0 192.168.1.1 metric",
             "add 10.9.0.0 mask 255.255.0.0 192.168.1.1 metric 0",
             "add 10.9.0.0 mask 255.255.0.0 192.168.1.1 metric 10000",
             "add 10.9.0.0 mask 255.255.0.0 192.168.1.1 metric 6 if 1",
             "add 10.9.0.0 mask 255.255.0.0 192.168.1.1 if x",
             "add 10.9.0.0 mask 255.255.0.0 192.168.1.1 metric 6 extra",
             "delete",
             "delete 10.9.0.0 mask",
             "delete 10.9.0.0 255.255.0.0",
         }) {
        const ShellResult r = route(args);
        EXPECT_NE(r.status, 0) << "route " << args;
        EXPECT_EQ(r.output.rfind("Usage: route", 0), 0u) << "route " << args << "\n" << r.output;
    }
}

TEST_F(Translators, RefusedRequestsSayWhyInOneLine) {
    const struct {
        ShellResult result;
        std::string message;
    } cases[] = {
        {netsh("interface ip set address name=VududuVAR static 10.0.0.2 255.0.255.0"),
         "\"10.0.0.2 255.0.255.0\" is not an IPv4 address with a valid mask.\n"},
        {netsh("interface ip set dns name=Nope static 1.1.1.1"),
         "There is no interface named \"Nope\".\n"},
        {route("add 10.9.0.1 mask 255.255.0.0 192.168.1.1"),
         "The route addition failed: \"10.9.0.1 mask 255.255.0.0 192.168.1.1\" is not a "
         "destination, mask and gateway.\n"},
        {route("add 10.9.0.0 mask 255.255.0.0 192.168.1.1 if 999999"),
         "The route addition failed: no interface has the index 999999.\n"},
        {route("delete 10.77.0.0"), "The route deletion failed: Element not found.\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.result.status, 1) << c.message;
        EXPECT_EQ(c.result.output, c.message);
    }
    // What the kernel refuses comes back with its reason after ours.
    const ShellResult unreachable = route("add 10.9.0.0 mask 255.255.0.0 203.0.113.1");
    EXPECT_EQ(unreachable.status, 1);
    EXPECT_EQ(unreachable.output.rfind("The route addition failed: ", 0), 0u) << unreachable.output;
    // Longer than the bare prefix and newline, so the kernel's reason follows it.
    EXPECT_GT(unreachable.output.size(), std::string("The route addition failed: \n").size());
}

TEST_F(Translators, SetAddressReplacesTheAdaptersAddressesAndBringsItUp) {
    // A second address set beforehand, which set address must remove, not keep beside the new one.
    TARN_MUST("ip addr add 10.7.7.7/8 dev VududuVAR");
    give_tunnel_its_address();
    const std::string addresses = tarn::testing::shell("ip -4 -o addr show dev VududuVAR").output;
    EXPECT_NE(addresses.find("inet 10.0.0.2/24 "), std::string::npos) << addresses;
    EXPECT_EQ(addresses.find("10.7.7.7"), std::string::npos) << addresses;
    EXPECT_NE(tarn::testing::shell("ip -o link show dev VududuVAR").output.find(",UP"),
              std::string::npos);
}

TEST_F(Translators, RouteAddPicksGatewayOrLinkAndTheMetric) {
    give_tunnel_its_address();
    const struct {
        std::string args;
        std::string route;
    } cases[] = {
        // Without a metric a route loses to every metric the client gives.
        {"add 10.9.0.0 mask 255.255.0.0 192.168.1.1",
         "10.9.0.0/16 via 192.168.1.1 dev gw0 metric 25"},
        {"add 10.8.0.0 mask 255.255.0.0 192.168.1.1 metric 5",
         "10.8.0.0/16 via 192.168.1.1 dev gw0 metric 5"},
        // "if" names the interface by its index.
        {"add 10.6.0.0 mask 255.255.0.0 10.0.0.1 if " + index + " metric 1",
         "10.6.0.0/16 via 10.0.0.1 dev VududuVAR metric 1"},
        // A gateway that is the interface's own address: on the link itself.
        {"add 10.0.0.1 mask 255.255.255.255 10.0.0.2 if " + index,
         "10.0.0.1 dev VududuVAR scope link metric 25"},
        {"add 10.5.0.0 mask 255.255.0.0 10.0.0.2 metric 7",
         "10.5.0.0/16 dev VududuVAR scope link metric 7"},
    };
    for (const auto& c : cases) {
        const ShellResult r = route(c.args);
        EXPECT_EQ(r.status, 0) << c.args << "\n" << r.output;
        EXPECT_TRUE(has_route(c.route)) << c.route << " missing after route " << c.args << "\n"
                                        << tarn::testing::all_routes();
    }
}

// As the Windows command, delete takes every route to the destination, not
// only the first that `ip route del` would take; with a mask, only those of
// that length.
TEST_F(Translators, RouteDeleteRemovesEveryRouteToTheDestination) {
    // Two /16 routes at different metrics, a /24 on the same destination, and a /24 on another
    // destination.
    TARN_MUST(
        "ip route add 10.9.0.0/16 via 192.168.1.1 metric 5 && "
        "ip route add 10.9.0.0/16 via 192.168.1.1 metric 25 && "
        "ip route add 10.9.0.0/24 via 192.168.1.1 metric 5 && "
        "ip route add 10.9.1.0/24 via 192.168.1.1 metric 5");

    // With a mask, both /16 routes go and the /24 on the same destination stays.
    ShellResult r = route("delete 10.9.0.0 mask 255.255.0.0");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_FALSE(has_route("10.9.0.0/16 via 192.168.1.1 dev gw0 metric 5"));
    EXPECT_FALSE(has_route("10.9.0.0/16 via 192.168.1.1 dev gw0 metric 25"));
    EXPECT_TRUE(has_route("10.9.0.0/24 via 192.168.1.1 dev gw0 metric 5"));

    TARN_MUST("ip route add 10.9.0.0/16 via 192.168.1.1 metric 5");
    r = route("delete 10.9.0.0");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_FALSE(has_route("10.9.0.0/16 via 192.168.1.1 dev gw0 metric 5"));
    EXPECT_FALSE(has_route("10.9.0.0/24 via 192.168.1.1 dev gw0 metric 5"));
    EXPECT_TRUE(has_route("10.9.1.0/24 via 192.168.1.1 dev gw0 metric 5"));
    EXPECT_TRUE(has_route("default via 192.168.1.1 dev gw0 metric 0"));
}

// The add index is a position in the list, 1 putting a server first; an index past the end, 7 here
// with two servers, appends. Each change hands the whole list to resolvectl, and a server already
// listed is refused with status 1, leaving the list unchanged.
TEST_F(Translators, DnsServersGoToResolvectlInTheirPositions) {
    ASSERT_TRUE(tarn::testing::write_recorder(stand_ins, "resolvectl", dns_log, false));
    EXPECT_EQ(netsh("interface ip set dns name=\"VududuVAR\" static 1.1.1.1").status, 0);
    EXPECT_EQ(netsh("interface ip add dns name=\"VududuVAR\" 8.8.8.8 index=1").status, 0);
    EXPECT_EQ(netsh("interface ip add dns name=\"VududuVAR\" 9.9.9.9 index=7").status, 0);
    const ShellResult again = netsh("interface ip add dns name=\"VududuVAR\" 8.8.8.8 index=2");
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.output,
              "Could not set the DNS servers of \"VududuVAR\": 8.8.8.8 is already a DNS server "
              "of VududuVAR\n");
    EXPECT_EQ(tarn::testing::read_file(dns_log),
              "dns VududuVAR 1.1.1.1\n"
              "dns VududuVAR 8.8.8.8 1.1.1.1\n"
              "dns VududuVAR 8.8.8.8 1.1.1.1 9.9.9.9\n");
    // The servers the client recorded for the link, in their current order.
    EXPECT_EQ(link_dns_servers("VududuVAR"),
              (std::vector<std::string>{"8.8.8.8", "1.1.1.1", "9.9.9.9"}));

    // A set starts the list afresh.
    EXPECT_EQ(netsh("interface ip set dns name=\"VududuVAR\" static 1.1.1.1 validate=no").status,
              0);
    EXPECT_EQ(link_dns_servers("VududuVAR"), std::vector<std::string>{"1.1.1.1"});

    // Closing the adapter takes the servers back, once.
    std::string error;
    EXPECT_TRUE(revert_link_dns("VududuVAR", &error)) << error;
    EXPECT_TRUE(link_dns_servers("VududuVAR").empty());
    // A second revert still succeeds but sends nothing more; the log ends in just one revert.
    EXPECT_TRUE(revert_link_dns("VududuVAR", &error)) << error;
    const std::string log = tarn::testing::read_file(dns_log);
    EXPECT_EQ(log.substr(log.rfind("dns VududuVAR 1.1.1.1\n")),
              "dns VududuVAR 1.1.1.1\nrevert VududuVAR\n");
}

// With resolvconf, each set or add sends the whole list as "-a" plus nameserver lines, and the
// revert sends "-d".
TEST_F(Translators, DnsServersGoToResolvconfWhenThatIsTheResolver) {
    if (tarn::testing::host_has_program("resolvectl")) {
        GTEST_SKIP() << "this host has resolvectl, which the translator prefers";
    }
    if (access("/etc/resolvconf/interface-order", F_OK) == 0) {
        GTEST_SKIP() << "this host's resolvconf names its records by interface-order";
    }
    ASSERT_TRUE(tarn::testing::write_recorder(stand_ins, "resolvconf", dns_log, true));
    EXPECT_EQ(netsh("interface ip set dns name=\"VududuVAR\" static 1.1.1.1").status, 0);
    EXPECT_EQ(netsh("interface ip add dns name=\"VududuVAR\" 8.8.8.8 index=2").status, 0);
    std::string error;
    EXPECT_TRUE(revert_link_dns("VududuVAR", &error)) << error;
    EXPECT_EQ(tarn::testing::read_file(dns_log),
              "-a VududuVAR\nnameserver 1.1.1.1\n"
              "-a VududuVAR\nnameserver 1.1.1.1\nnameserver 8.8.8.8\n"
              "-d VududuVAR\n");
}

// Runs `body` on a thread that has entered the named network namespace.
bool in_namespace(const std::string& netns, const std::function<void()>& body) {
    // setns changes only the calling thread's namespace, so a fresh thread enters it and the
    // test's thread stays where it was. entered stays false if the /run/netns entry cannot be
    // opened or setns fails, and body then does not run. join keeps everything body captures alive
    // until it ends.
    bool entered = false;
    std::thread([&] {
        const int fd = open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            return;
        }
        entered = setns(fd, CLONE_NEWNET) == 0;
        close(fd);
        if (entered) {
            body();
        }
    }).join();
    return entered;
}

// Two more namespaces, each with a link of the adapter's name, and the test's
// own: the records of one are never those of another, a client starting in
// one never takes back what another namespace's link was given, and a link
// that went in its own namespace is taken back there, once.
TEST_F(Translators, DnsRecordsOfEachNetworkNamespaceStayApart) {
    ASSERT_TRUE(tarn::testing::write_recorder(stand_ins, "resolvconf", dns_log, true));
    // The process id keeps the namespace names apart from those of other runs.
    const std::string id = std::to_string(getpid());
    const std::string a = "tarn-dnsns-" + id + "-a";
    const std::string b = "tarn-dnsns-" + id + "-b";
    // The destructor runs when the test leaves, even through an ASSERT, removing each namespace
    // and its records.
    struct Removal {
        std::string first, second;
        ~Removal() {
            for (const std::string& ns : {first, second}) {
                // The namespace's records first: their directory outlives it.
                tarn::testing::shell("ip netns exec " + ns +
                                     " sh -c 'rm -rf /run/tarn-vpn/dns/net-$(stat -L -c %i "
                                     "/proc/self/ns/net)'; ip netns del " +
                                     ns);
            }
        }
    } removal{a, b};
    for (const std::string& ns : {a, b}) {
        TARN_MUST("ip netns add " + ns + " && ip -n " + ns + " tuntap add dev VududuVAR mode tun");
    }
    const std::string netsh_path = tarn::testing::libexec_directory() + "/netsh";
    auto netsh_in = [&](const std::string& ns, const std::string& server) {
        return tarn::testing::shell("ip netns exec " + ns + " env PATH='" + stand_ins + ":" +
                                    std::getenv("PATH") + "' " + netsh_path +
                                    " interface ip set dns name=VududuVAR static " + server)
            .status;
    };
    EXPECT_EQ(netsh_in(a, "1.1.1.1"), 0);
    EXPECT_EQ(netsh_in(b, "8.8.8.8"), 0);
    EXPECT_EQ(netsh("interface ip set dns name=\"VududuVAR\" static 9.9.9.9").status, 0);

    auto servers_in = [&](const std::string& ns) {
        std::vector<std::string> servers;
        EXPECT_TRUE(in_namespace(ns, [&] { servers = link_dns_servers("VududuVAR"); })) << ns;
        return servers;
    };
    // Each namespace reads back only the servers given in it.
    EXPECT_EQ(servers_in(a), std::vector<std::string>{"1.1.1.1"});
    EXPECT_EQ(servers_in(b), std::vector<std::string>{"8.8.8.8"});
    EXPECT_EQ(link_dns_servers("VududuVAR"), std::vector<std::string>{"9.9.9.9"});

    // A's link goes. A client starting here or in B finds its own link there
    // and takes nothing back; one starting in A takes A's servers back.
    TARN_MUST("ip -n " + a + " tuntap del dev VududuVAR mode tun");
    const std::string before = tarn::testing::read_file(dns_log);
    // Run in the test's own namespace and in B, whose links still exist: nothing is taken back, so
    // the log stays as it was.
    revert_dns_of_vanished_links();
    EXPECT_TRUE(in_namespace(b, [] { revert_dns_of_vanished_links(); }));
    EXPECT_EQ(tarn::testing::read_file(dns_log), before);
    // Run twice in A, whose link is gone: its servers are taken back the first time and the second
    // finds nothing left.
    EXPECT_TRUE(in_namespace(a, [] { revert_dns_of_vanished_links(); }));
    EXPECT_TRUE(in_namespace(a, [] { revert_dns_of_vanished_links(); }));
    EXPECT_EQ(tarn::testing::read_file(dns_log), before + "-d VududuVAR\n");
    EXPECT_TRUE(servers_in(a).empty());
    EXPECT_EQ(servers_in(b), std::vector<std::string>{"8.8.8.8"});
    EXPECT_EQ(link_dns_servers("VududuVAR"), std::vector<std::string>{"9.9.9.9"});
}

// Skipped when either tool exists; with neither, set dns fails with status 1, says so in one line,
// and records no servers.
TEST_F(Translators, DnsWithoutAResolverFailsWithAClearMessage) {
    if (tarn::testing::host_has_program("resolvectl") ||
        tarn::testing::host_has_program("resolvconf")) {
        GTEST_SKIP() << "this host has a resolver tool";
    }
    const ShellResult r = netsh("interface ip set dns name=\"VududuVAR\" static 1.1.1.1");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output,
              "Could not set the DNS servers of \"VududuVAR\": this host has no resolver to give "
              "DNS servers to (neither resolvectl nor resolvconf is installed)\n");
    EXPECT_TRUE(link_dns_servers("VududuVAR").empty());
}

}  // namespace
}  // namespace tarn
