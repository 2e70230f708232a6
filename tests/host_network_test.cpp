/*
 * Checks the host-network layer without a kernel: the exact text of each numbered host command,
 * the refusal to build the three commands that carry a server text that is not one IPv4 address,
 * how command output is read back, and how the output file is written. SessionState's run_command,
 * list_adapters and read_routes are swapped for lambdas, so the sequence tests record every
 * command line and feed chosen adapter lists and route rows. The shell runner and PATH handling
 * are checked against real processes at the end.
 */
#include "session/host_network.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/command_runner.h"
#include "platform/ipv4_text.h"
#include "platform/process.h"
#include "tests/support/test_support.h"

namespace tarn {
namespace {

// Parses a dotted address for the route rows below; a text that fails to parse fails the current
// test and yields 0.
std::uint32_t addr(const char* text) {
    std::uint32_t a = 0;
    EXPECT_TRUE(ipv4_from_text(text, &a)) << text;
    return a;
}

// The index shows up as "if 1234567" in commands 2 and 6, and the gateway as the next hop of
// command 7.
HostCommandInputs sample_inputs(std::string server_ip) {
    HostCommandInputs in;
    in.interface_index = 1234567;
    in.server_ip = std::move(server_ip);
    in.default_gateway = "192.168.1.1";
    return in;
}

// The fourteen command lines, byte for byte.
TEST(HostCommands, EveryCommandReadsExactlyAsTheHostExpectsIt) {
    // Each row pairs a command number with its full expected line.
    const struct {
        int number;
        const char* text;
    } table[] = {
        {1,
         "netsh interface ip set address name=\"VududuVAR\" static 10.0.0.2 255.255.255.0 > "
         "netsh_output.txt 2>&1"},
        {2, "route add 0.0.0.0 mask 0.0.0.0 10.0.0.1 if 1234567 metric 1"},
        {3, "route add 203.0.113.9 mask 255.255.255.255 192.168.1.254"},
        {4, "netsh interface ip set dns name=\"VududuVAR\" static 1.1.1.1"},
        {5, "netsh interface ip add dns name=\"VududuVAR\" 8.8.8.8 index=2"},
        {6, "route add 10.0.0.1 mask 255.255.255.255 10.0.0.2 if 1234567"},
        {7, "route add 203.0.113.9 mask 255.255.255.255 192.168.1.1 metric 5"},
        {8, "route add 0.0.0.0 mask 128.0.0.0 10.0.0.1 metric 6"},
        {9, "route add 128.0.0.0 mask 128.0.0.0 10.0.0.1 metric 6"},
        {10, "netsh interface ip set dns name=\"VududuVAR\" static 1.1.1.1 validate=no"},
        {11, "netsh interface ip add dns name=\"VududuVAR\" 8.8.8.8 index=2 validate=no"},
        {12, "route delete 203.0.113.9"},
        {13, "route delete 0.0.0.0 mask 128.0.0.0"},
        {14, "route delete 128.0.0.0 mask 128.0.0.0"},
    };
    // One set of inputs serves every row, so the rows differ only by host_command's own template
    // for each number.
    const HostCommandInputs in = sample_inputs("203.0.113.9");
    for (const auto& row : table) {
        const auto text = host_command(row.number, in);
        ASSERT_TRUE(text.has_value()) << "command " << row.number;
        EXPECT_EQ(*text, row.text) << "command " << row.number;
    }
    // Numbers just outside the range 1 to 14 build no line.
    EXPECT_FALSE(host_command(0, in).has_value());
    EXPECT_FALSE(host_command(15, in).has_value());
}

// A server text that is not one address as a whole never reaches the shell:
// the three commands that would splice it are not built, the others are.
TEST(HostCommands, ServerTextThatIsNotOneAddressIsNeverSpliced) {
    // The list covers shell syntax, surrounding spaces and a newline, too few or too many parts, a
    // part over 255, a host name and the empty string; each must be refused as a whole and never
    // trimmed into an address.
    const char* refused[] = {
        "203.0.113.9 & rm -rf ~",
        "203.0.113.9; touch marker",
        "$(touch marker)",
        " 203.0.113.9",
        "203.0.113.9 ",
        "203.0.113.9\n",
        "203.0.113",
        "203.0.113.9.1",
        "256.0.113.9",
        "server.example",
        "",
    };
    for (const char* server : refused) {
        const HostCommandInputs in = sample_inputs(server);
        for (int n = kFirstHostCommand; n <= kLastHostCommand; ++n) {
            // Only commands 3, 7 and 12 carry the server text, as the table above shows; every
            // other command must still be built so the rest of the set-up can run.
            const bool splices_server = n == 3 || n == 7 || n == 12;
            EXPECT_EQ(host_command(n, in).has_value(), !splices_server)
                << "command " << n << " with server \"" << server << "\"";
        }
    }
    // A zero byte must not cut the text down to an address that passes.
    const HostCommandInputs cut = sample_inputs(std::string("203.0.113.9\0; id", 16));
    // The 16-byte string holds a zero byte after a valid address; reading it as a C string would
    // stop there and pass, so the refusal shows the full length is checked.
    EXPECT_FALSE(host_command(12, cut).has_value());
}

// For example "one\r\ntwo" comes back as "one\ntwo\n": a CR right before LF is dropped, a last
// line gets its newline, and empty lines and other CRs stay.
TEST(CommandOutput, LinesComeBackEachEndedByOneNewline) {
    const struct {
        const char* name;
        std::string file;
        std::string shown;
    } cases[] = {
        {"crlf", "The filename is incorrect.\r\nSecond line.\r\n",
         "The filename is incorrect.\nSecond line.\n"},
        {"last line without newline", "one\r\ntwo", "one\ntwo\n"},
        {"single line without newline", "only", "only\n"},
        {"empty lines kept", "a\n\nb\n", "a\n\nb\n"},
        {"carriage return not before a newline kept", "a\rb\n", "a\rb\n"},
        {"empty file", "", ""},
    };
    tarn::testing::TempDir dir;
    const std::string path = dir.path + "/out.txt";
    for (const auto& c : cases) {
        ASSERT_TRUE(tarn::testing::write_file(path, c.file));
        EXPECT_EQ(read_command_output(path), c.shown) << c.name;
    }
    // A missing file reads as empty rather than as an error.
    EXPECT_EQ(read_command_output(dir.path + "/missing.txt"), "");
}

// Whatever another user planted under the output file's name (a link to a
// file of theirs or of the system, a dangling link, a FIFO), the address
// command's redirection makes a fresh file of its own, nothing planted is
// written through or read from, and no waiting on a FIFO holds things up.
TEST(CommandOutput, PlantedNamesAreNeitherWrittenThroughNorRead) {
    tarn::testing::TempDir dir;
    // A second directory, so the victim lies outside the one the command writes in.
    tarn::testing::TempDir outside;
    const std::string victim = outside.path + "/victim";
    const std::string precious = "someone else's\n";
    const struct {
        const char* name;
        std::string plant;  // shell step run in the directory
    } cases[] = {
        {"link to a file", "ln -s '" + victim + "' netsh_output.txt"},
        {"dangling link", "ln -s '" + outside.path + "/nothing' netsh_output.txt"},
        {"FIFO", "mkfifo netsh_output.txt"},
        {"nothing", "true"},
    };
    // The command lines name netsh_output.txt relative to the working directory, so the test moves
    // into dir and goes back at the end.
    char cwd[4096] = {};
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Rewritten in every case, so a write through in an earlier case cannot go unseen.
        ASSERT_TRUE(tarn::testing::write_file(victim, precious));
        // rm -f first, so each plant starts from a free name.
        ASSERT_EQ(tarn::testing::shell("rm -f netsh_output.txt && " + c.plant).status, 0);
        // Reading back what was planted gives nothing.
        if (std::string(c.name) != "nothing") {
            // A link must not be followed and a FIFO with no writer must not block the read.
            EXPECT_EQ(read_command_output("netsh_output.txt"), "");
        }
        // The status is the command line's own, 3 here even with the redirection on it.
        EXPECT_EQ(run_shell_command_writing("exit 3 > netsh_output.txt 2>&1", "netsh_output.txt"),
                  3);
        EXPECT_EQ(run_shell_command_writing("echo out > netsh_output.txt 2>&1", "netsh_output.txt"),
                  0);
        // The second run's output reads back, so the name now holds the command's own file.
        EXPECT_EQ(read_command_output("netsh_output.txt"), "out\n");
        // The name is a regular file and not a link.
        EXPECT_EQ(
            tarn::testing::shell("test -f netsh_output.txt && test ! -L netsh_output.txt").status,
            0);
        EXPECT_EQ(tarn::testing::read_file(victim), precious);
        // Nothing else is left in the directory, so the plant was not just moved aside next to it.
        EXPECT_EQ(tarn::testing::run_output("ls -A | grep -v '^netsh_output.txt$' || true"), "");
    }
    ASSERT_EQ(chdir(cwd), 0);
}

// Records every command line instead of running it; each line's status comes
// from `status_of`.
struct Recorder {
    // Each command line in the order it was run.
    std::vector<std::string> lines;
    // By default every command succeeds.
    std::function<int(const std::string&)> status_of = [](const std::string&) { return 0; };
    void attach(SessionState& s) {
        // Captures this, so the Recorder has to outlive every use of s.run_command; in
        // HostSequence both are members of the same fixture.
        s.run_command = [this](const std::string& line) {
            lines.push_back(line);
            return status_of(line);
        };
    }
};

// Each call to list_adapters gets the next list, and once they run out the last one repeats: with
// {{lo}, with_tunnel}, call one sees only lo and calls two onward see the tunnel. per_call needs
// at least one list.
void give_adapters(SessionState& s, std::vector<std::vector<NetworkAdapter>> per_call) {
    // Shared, so every copy of the lambda counts the same calls.
    auto calls = std::make_shared<std::size_t>(0);
    s.list_adapters = [per_call, calls](std::vector<NetworkAdapter>* out) {
        const std::size_t i = std::min((*calls)++, per_call.size() - 1);
        *out = per_call[i];
        return true;
    };
}

// Dereferences host_command's result, so every number given must build a line for these inputs.
std::vector<std::string> commands(const HostCommandInputs& in, std::vector<int> numbers) {
    std::vector<std::string> out;
    for (const int n : numbers) {
        out.push_back(*host_command(n, in));
    }
    return out;
}

class HostSequence : public ::testing::Test {
  protected:
    void SetUp() override {
        // Removed before and after, so an output file left by one test never becomes another's
        // status text.
        std::remove(kNetshOutputFile);
        write_server_ip(s, "203.0.113.9");
        // The gateway is set directly, so no route discovery is needed.
        std::snprintf(s.default_gateway, sizeof s.default_gateway, "%s", "192.168.1.1");
        recorder.attach(s);
    }
    void TearDown() override { std::remove(kNetshOutputFile); }
    SessionState s;
    Recorder recorder;
    // The tunnel's index matches sample_inputs, so recorded lines compare equal to the lines
    // commands() builds.
    const std::vector<NetworkAdapter> with_tunnel{{"lo", 1}, {"eth0", 2}, {"VududuVAR", 1234567}};
};

TEST_F(HostSequence, FullConfigurationRunsCommandsOneToElevenInOrder) {
    give_adapters(s, {with_tunnel});
    EXPECT_TRUE(configure_host_network(s));
    EXPECT_EQ(recorder.lines,
              commands(sample_inputs("203.0.113.9"), {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
    // A fresh SessionState reads "Disconnected", as the gateway test below also shows.
    EXPECT_EQ(read_status(s), "Disconnected");  // no status of its own on success
}

TEST_F(HostSequence, FailedAddressShowsWhatTheCommandPrinted) {
    // Every command fails, so the run stops after command 1.
    recorder.status_of = [](const std::string&) { return 1; };
    give_adapters(s, {with_tunnel});
    // CRLF and a missing last newline, normalised in the status as read_command_output does.
    ASSERT_TRUE(tarn::testing::write_file(kNetshOutputFile, "Line one.\r\nLine two."));
    EXPECT_FALSE(configure_host_network(s));
    EXPECT_EQ(read_status(s), "netsh failed: Line one.\nLine two.\n");
    // Default inputs are enough because command 1 carries no index, server or gateway.
    EXPECT_EQ(recorder.lines, commands({}, {1}));
}

TEST_F(HostSequence, FailedAddressWithoutOutputFileShowsThePrefixAlone) {
    recorder.status_of = [](const std::string&) { return 2; };
    // With no output file, the message is the prefix alone.
    EXPECT_FALSE(assign_tunnel_address(s));
    EXPECT_EQ(read_status(s), "netsh failed: ");
}

TEST_F(HostSequence, FirstLookupMissingSkipsTwoToFive) {
    // The first lookup, ahead of commands 2 to 5, misses the tunnel and skips them; the second
    // finds it, so 6 to 11 run.
    give_adapters(s, {{{"lo", 1}}, with_tunnel});
    EXPECT_TRUE(configure_host_network(s));
    EXPECT_EQ(recorder.lines, commands(sample_inputs("203.0.113.9"), {1, 6, 7, 8, 9, 10, 11}));
}

TEST_F(HostSequence, SecondLookupMissingEndsWithTheIndexMessage) {
    // The tunnel is found for 2 to 5 and then gone, so the run stops before command 6 with the
    // index message.
    give_adapters(s, {with_tunnel, {{"lo", 1}}});
    EXPECT_FALSE(configure_host_network(s));
    EXPECT_EQ(read_status(s), "Failed to get TUN interface index.");
    EXPECT_EQ(recorder.lines, commands(sample_inputs("203.0.113.9"), {1, 2, 3, 4, 5}));
}

TEST_F(HostSequence, UnreadableAdapterListCountsAsNotFound) {
    s.list_adapters = [](std::vector<NetworkAdapter>*) { return false; };
    // Called directly, after the address step: a false from list_adapters is treated as an absent
    // adapter, and no command runs.
    EXPECT_FALSE(configure_after_address(s));
    EXPECT_EQ(read_status(s), "Failed to get TUN interface index.");
    EXPECT_TRUE(recorder.lines.empty());
}

TEST_F(HostSequence, InjectedServerTextRunsNoCommandThatWouldCarryIt) {
    give_adapters(s, {with_tunnel});
    write_server_ip(s, "203.0.113.9 & rm -rf ~");
    // Commands 3, 7 and 12 are left out while every other one runs, and the set-up still reports
    // success.
    EXPECT_TRUE(configure_host_network(s));
    remove_tunnel_routes(s);
    const HostCommandInputs in = sample_inputs("203.0.113.9 & rm -rf ~");
    EXPECT_EQ(recorder.lines, commands(in, {1, 2, 4, 5, 6, 8, 9, 10, 11, 13, 14}));
}

TEST_F(HostSequence, RouteRemovalUsesTheServerTextAsItIsNow) {
    give_adapters(s, {with_tunnel});
    ASSERT_TRUE(configure_host_network(s));
    recorder.lines.clear();
    // Changed between connect and removal.
    write_server_ip(s, "203.0.113.10");
    remove_tunnel_routes(s);
    // Command 12 names the new address, so removal reads the server text when it is called, not
    // the one used at connect.
    EXPECT_EQ(recorder.lines, commands(sample_inputs("203.0.113.10"), {12, 13, 14}));
}

TEST(DefaultGateway, FirstRowToZeroWinsWhateverItsMask) {
    SessionState s;
    // Rows are destination, prefix length, next hop.
    s.read_routes = [](std::vector<Ipv4Route>* rows) {
        *rows = {{addr("10.0.0.0"), 24, 0},
                 {addr("0.0.0.0"), 1, addr("10.0.0.1")},
                 {addr("0.0.0.0"), 0, addr("192.168.1.1")}};
        return true;
    };
    EXPECT_TRUE(discover_default_gateway(s));
    EXPECT_STREQ(s.default_gateway, "10.0.0.1");
    EXPECT_EQ(read_status(s), "Disconnected");
}

TEST(DefaultGateway, FailuresSetTheirMessages) {
    const struct {
        const char* name;
        bool read_ok;
        std::vector<Ipv4Route> rows;
        const char* status;
    } cases[] = {
        {"table read fails", false, {}, "Error: GetIpForwardTable failed."},
        {"empty table", true, {}, "Error: Failed to find default gateway."},
        {"no route to 0.0.0.0",
         true,
         {{addr("10.0.0.0"), 24, 0}, {addr("192.168.1.0"), 24, addr("10.0.0.1")}},
         "Error: Failed to find default gateway."},
    };
    for (const auto& c : cases) {
        SessionState s;
        // Preset so the check after each failure shows it untouched.
        std::snprintf(s.default_gateway, sizeof s.default_gateway, "%s", "192.0.2.1");
        // Capturing c by reference is fine: the lambda runs only within its own iteration.
        s.read_routes = [&c](std::vector<Ipv4Route>* rows) {
            *rows = c.rows;
            return c.read_ok;
        };
        EXPECT_FALSE(discover_default_gateway(s)) << c.name;
        EXPECT_EQ(read_status(s), c.status) << c.name;
        EXPECT_STREQ(s.default_gateway, "192.0.2.1") << c.name;  // left as it was
    }
}

// Matching is by containing the adapter name, case-sensitive, and the first match in list order
// wins: index 77 comes before the exact name.
TEST(TunnelLookup, FirstNameHoldingTheAdapterNameInListOrder) {
    const struct {
        const char* name;
        std::vector<NetworkAdapter> list;
        std::optional<std::uint32_t> index;
    } cases[] = {
        {"earlier look-alike wins",
         {{"lo", 1}, {"old-VududuVAR-2", 77}, {"VududuVAR", 1234567}},
         77},
        {"exact name", {{"lo", 1}, {"VududuVAR", 1234567}}, 1234567},
        {"case matters", {{"vududuvar", 3}, {"VUDUDUVAR", 4}}, std::nullopt},
        {"empty list", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SessionState s;
        s.list_adapters = [&c](std::vector<NetworkAdapter>* out) {
            *out = c.list;
            return true;
        };
        EXPECT_EQ(find_tunnel_interface(s), c.index) << c.name;
    }
}

TEST(CommandRunner, GivesTheExitStatusOfTheCommandLine) {
    EXPECT_EQ(run_shell_command("true"), 0);
    EXPECT_EQ(run_shell_command("exit 3"), 3);
    // The shell's status: signal 15 ends the shell, giving 128 + 15, and a program not found gives
    // 127.
    EXPECT_EQ(run_shell_command("kill -TERM $$"), 128 + 15);
    EXPECT_EQ(run_shell_command("tarn-no-such-program-here 2>/dev/null"), 127);
}

TEST(CommandRunner, DirectoryPutFirstOnPathWinsOverTheSystem) {
    const char* old = std::getenv("PATH");
    // Saved so PATH can be restored before the checks that follow.
    const std::string saved = old != nullptr ? old : "";
    tarn::testing::TempDir dir;
    // An `uname` of our own that fails, so only the PATH order can make it run.
    ASSERT_TRUE(tarn::testing::write_file(dir.path + "/uname", "#!/bin/sh\nexit 42\n"));
    ASSERT_EQ(run_shell_command("chmod +x '" + dir.path + "/uname'"), 0);
    ASSERT_TRUE(put_first_on_path(dir.path));
    // Only a PATH search that reaches dir first can give 42.
    EXPECT_EQ(run_shell_command("uname"), 42);
    EXPECT_EQ(run_shell_command("ls / > /dev/null"), 0);  // the rest of PATH still there
    // Restored before the other checks, so nothing later sees the test's uname.
    setenv("PATH", saved.c_str(), 1);
    // An empty directory is refused.
    EXPECT_FALSE(put_first_on_path(""));
    // The client's own command directory is libexec beside the executable.
    EXPECT_EQ(host_commands_directory(), executable_directory() + "/libexec");
}

}  // namespace
}  // namespace tarn
