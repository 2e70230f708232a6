// The translators' handling of their arguments, against a host that records
// instead of changing anything (so it runs without root): the `ip` lines a
// command becomes, and refusals that stay on the one status line.

#include "platform/linux/translators/translator_host.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/ipv4_text.h"

namespace tarn {
namespace {

struct Recorder {
    std::vector<std::vector<std::string>> ip_lines;
    std::string report;
    TranslatorHost host;

    Recorder() {
        // Calls are kept in order with their exact arguments, so a case can compare whole `ip`
        // lines and count how many a command ran.
        host.run_ip = [this](const std::vector<std::string>& args) {
            ip_lines.push_back(args);
            ProgramResult r;
            r.status = 0;
            return r;
        };
        host.interface_exists = [](const std::string& name) { return name == "VududuVAR"; };
        host.interface_name = [](std::uint32_t index) -> std::string {
            return index == 7 ? "VududuVAR" : "";
        };
        host.interface_holding = [](std::uint32_t address, const std::string&) -> std::string {
            std::uint32_t own = 0;
            ipv4_from_text("10.0.0.2", &own);
            return address == own ? "VududuVAR" : "";
        };
        host.read_routes = [](std::vector<Ipv4Route>* rows) {
            rows->clear();
            return true;
        };
        host.set_link_dns = [](const std::string&, const std::vector<std::string>&, std::string*) {
            return true;
        };
        host.add_link_dns = [](const std::string&, const std::string&, std::size_t, std::string*) {
            return true;
        };
        // Reports are appended, not replaced, so a second report line would show up as a second
        // line end in the refusal test.
        host.report = [this](const std::string& text) { report += text; };
    }
};

TEST(TranslatorArgs, RouteLinesBecomeTheseIpLines) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> ip;
    };
    const std::vector<Case> cases = {
        {{"add", "0.0.0.0", "mask", "128.0.0.0", "10.0.0.1", "metric", "6"},
         {"-4", "route", "add", "0.0.0.0/1", "via", "10.0.0.1", "metric", "6"}},
        {{"add", "10.0.0.1", "mask", "255.255.255.255", "10.0.0.2", "if", "7"},
         {"-4", "route", "add", "10.0.0.1/32", "dev", "VududuVAR", "scope", "link", "metric",
          "25"}},
    };
    for (const Case& c : cases) {
        // A fresh Recorder per case starts with no `ip` lines, so the size check means exactly one
        // line from this command.
        Recorder r;
        EXPECT_EQ(route_command(c.args, r.host), 0) << r.report;
        ASSERT_EQ(r.ip_lines.size(), 1u);
        EXPECT_EQ(r.ip_lines[0], c.ip);
    }
}

// Whatever a refused argument holds, the client's status line gets one line.
TEST(TranslatorArgs, RefusalsStayOneLineWhateverTheArgumentsHold) {
    struct Case {
        bool route;
        std::vector<std::string> args;
    };
    const std::vector<Case> cases = {
        // Found by the fuzzer: a line end inside the address being deleted.
        {true,
         {"delete",
          "\xfe"
          "1\x85\x85\x85\x85\x85\x8b\xc6\xff\xff\n\xff"
          "d"}},
        {true, {"add", "10.0.0.0", "mask", "255.0.0.0", "gw\r\nsecond line"}},
        {false,
         {"interface", "ip", "set", "address", "name=VududuVAR", "static", "10.0.0.2\n",
          "255.255.255.0"}},
        {false, {"interface", "ip", "set", "dns", "name=Vudu\nduVAR", "static", "1.1.1.1"}},
    };
    for (const Case& c : cases) {
        Recorder r;
        // Every refusal must return 1 and run no `ip` line.
        const int status = c.route ? route_command(c.args, r.host) : netsh_command(c.args, r.host);
        EXPECT_EQ(status, 1);
        EXPECT_TRUE(r.ip_lines.empty());
        ASSERT_FALSE(r.report.empty());
        // The first line end must be the last character. With "bad\n", find gives 3, which is size
        // minus 1; with "a\nb\n", find gives 1 but size minus 1 is 3. The empty check above keeps
        // size minus 1 from wrapping.
        EXPECT_EQ(r.report.find('\n'), r.report.size() - 1) << r.report;
    }
}

}  // namespace
}  // namespace tarn
