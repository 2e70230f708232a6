/*
 * Drives connect through every way it can end, from a missing default route to a full start, and
 * checks the status text, whether the session stays live, the host commands it ran and that
 * nothing is left open afterwards. Each row of kRows arranges one failure on the SessionFixture
 * before connect_now, and the parameterised test compares the outcome with the row. Live rows are
 * then taken down with disconnect. The fixed tests cover a repeated connect, opening an existing
 * adapter, the first datagrams the server receives, counters across reconnects, and disconnect
 * when idle, twice, or after the address field was edited.
 */
#include "session/connect.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>

#include "platform/aes.h"
#include "session/disconnect.h"
#include "session/host_network.h"
#include "tests/support/session_fixture.h"

namespace tarn {
namespace {

using testing::SessionFixture;

// Builds the command texts the session should have run from the same inputs the session used: the
// index of VududuVAR (0 when that link does not exist), the fixture's server and the gateway the
// session found. Each listed number must yield a command, since the result is dereferenced.
std::vector<std::string> command_texts(SessionState& s, const std::vector<int>& numbers) {
    HostCommandInputs in;
    in.interface_index = if_nametoindex("VududuVAR");
    in.server_ip = SessionFixture::kServer;
    in.default_gateway = s.default_gateway;
    std::vector<std::string> texts;
    for (int n : numbers) {
        texts.push_back(*host_command(n, in));
    }
    return texts;
}

// True when all three workers are joinable, that is, started and not yet joined or detached.
bool workers_started(const SessionState& s) {
    return s.outbound_thread.joinable() && s.inbound_thread.joinable() &&
           s.reporter_thread.joinable();
}
// True only when none of the three workers is joinable; a session back at idle must have joined
// every thread it started.
bool no_worker(const SessionState& s) {
    return !s.outbound_thread.joinable() && !s.inbound_thread.joinable() &&
           !s.reporter_thread.joinable();
}

// One way a connect attempt can end: arrange prepares the fixture before connect_now, status is
// the exact text expected afterwards, live says whether the session is still running, and commands
// lists the host command numbers expected, in order.
struct Row {
    const char* what;
    std::function<void(SessionFixture&)> arrange;
    std::string status;
    bool live;
    std::vector<int> commands;
};

// Rows without this link fail at the interface index step, and command_texts then looks the link
// up as index 0.
void add_tunnel_link(SessionFixture&) {
    TARN_MUST("ip tuntap add dev VududuVAR mode tun && ip link set VududuVAR up");
}

// Lowers the descriptor limit to the lowest free descriptor, so the next
// socket is refused. The routing table is read through a socket too, so it
// is stood in for here.
rlimit g_saved_limit;
void exhaust_descriptors(SessionFixture& f) {
    f.s.read_routes = [](std::vector<Ipv4Route>* rows) {
        Ipv4Route r{};
        r.next_hop = htonl(0xC0000201);  // 192.0.2.1
        rows->push_back(r);
        return true;
    };
    getrlimit(RLIMIT_NOFILE, &g_saved_limit);
    // Worked example: with descriptors 0 to 9 open, dup(0) returns 10, which is closed again, and
    // the soft limit becomes 10, so the socket call finds no descriptor it may use.
    const int lowest_free = dup(0);
    close(lowest_free);
    rlimit low = g_saved_limit;
    low.rlim_cur = static_cast<rlim_t>(lowest_free);
    setrlimit(RLIMIT_NOFILE, &low);
}

// Ordered from the earliest failing step to a full connect. Rows up to the worker refusals end
// idle with no commands, while the last three get far enough to run command 1 and stay live, even
// though two of them report an error.
const Row kRows[] = {
    {"no default route",
     [](SessionFixture&) { TARN_MUST("ip route del default"); },
     "Error: Failed to find default gateway.",
     false,
     {}},
    {"routing table unreadable",
     [](SessionFixture& f) { f.s.read_routes = [](std::vector<Ipv4Route>*) { return false; }; },
     "Error: GetIpForwardTable failed.",
     false,
     {}},
    {"no AES provider",
     [](SessionFixture&) { aes_arm_fault(AesFault::open_algorithm_provider); },
     "Error: Failed to open AES algorithm provider.",
     false,
     {}},
    {"no key object size",
     [](SessionFixture&) { aes_arm_fault(AesFault::get_object_length); },
     "Error: Failed to get key object size.",
     false,
     {}},
    {"no socket", exhaust_descriptors, "Failed to create socket.", false, {}},
    {"no key file",
     [](SessionFixture&) { std::remove("server_public.pem"); },
     "Failed to send AES session key to server",
     false,
     {}},
    {"no adapter library",
     [](SessionFixture& f) { f.options.wintun_library = f.dir.path + "/missing.so"; },
     "Failed to load wintun.dll",
     false,
     {}},
    {"adapter cannot be made",
     [](SessionFixture& f) { f.fake.set_behaviour(false, true, false); },
     "Failed to create/open WinTun adapter",
     false,
     {}},
    {"packet session cannot start",
     [](SessionFixture& f) { f.fake.set_behaviour(false, false, true); },
     "Failed to start session",
     false,
     {}},
    {"outbound pump refused",
     [](SessionFixture& f) { f.options.refuse_worker = 0; },
     "Failed to start worker threads",
     false,
     {}},
    {"inbound pump refused",
     [](SessionFixture& f) { f.options.refuse_worker = 1; },
     "Failed to start worker threads",
     false,
     {}},
    {"usage reporter refused",
     [](SessionFixture& f) { f.options.refuse_worker = 2; },
     "Failed to start worker threads",
     false,
     {}},
    {"address assignment fails",
     [](SessionFixture& f) {
         add_tunnel_link(f);
         f.commands->fail_address_assignment = 1;
         // The tool's output has CRLF line ends; the expected status shows them turned into LF,
         // with a newline added at the end.
         f.commands->address_assignment_output = "The interface is busy.\r\nTry later";
     },
     "netsh failed: The interface is busy.\nTry later\n",
     true,
     {1}},
    {"no tunnel interface",
     [](SessionFixture&) {},
     "Failed to get TUN interface index.",
     true,
     {1}},
    {"everything works",
     add_tunnel_link,
     "VPN Connected",
     true,
     {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
};

struct ConnectOutcome : SessionFixture, ::testing::WithParamInterface<Row> {};

TEST_P(ConnectOutcome, LeavesTheStatusTheSessionAndTheHostAsTheStepDecides) {
    const Row& row = GetParam();
    // Counted before the attempt, so that the final check proves connect closed every socket and
    // file it opened.
    const int descriptors = testing::open_descriptors();
    // Every outcome, failing or not, must remove this file, as checked below.
    ASSERT_TRUE(testing::write_file("vpn_usage.json", "{}"));
    row.arrange(*this);
    connect_now();
    // The limit has to come back before anything else opens a file, including the descriptor count
    // at the end.
    if (std::string(row.what) == "no socket") {
        setrlimit(RLIMIT_NOFILE, &g_saved_limit);
    }
    // Clears any armed AES fault so it cannot reach the disconnect below or the next row.
    aes_clear_faults();

    EXPECT_EQ(read_status(s), row.status);
    EXPECT_EQ(s.running.load(), row.live);
    EXPECT_FALSE(std::filesystem::exists("vpn_usage.json"));
    // commands->take returns the commands run since the last take and empties the record, so the
    // take after disconnect sees only the disconnect's own commands.
    EXPECT_EQ(commands->take(), command_texts(s, row.commands));
    if (row.live) {
        EXPECT_TRUE(workers_started(s));
        // A live session, however it ended, comes down whole.
        disconnect(s);
        EXPECT_EQ(read_status(s), "Disconnected");
        // Disconnect runs commands 12, 13 and 14 for every live row, including those whose connect
        // reported an error.
        EXPECT_EQ(commands->take(), command_texts(s, {12, 13, 14}));
    }
    // Idle again: nothing of the attempt is left behind.
    EXPECT_FALSE(s.running.load());
    EXPECT_TRUE(no_worker(s));
    // Every key handle and the algorithm provider must be released and nulled, whichever step
    // failed.
    EXPECT_EQ(s.cipher.aes_key, nullptr);
    EXPECT_EQ(s.cipher.aes_key_object, nullptr);
    EXPECT_EQ(s.cipher.aes_algorithm, nullptr);
    EXPECT_EQ(s.adapter, nullptr);
    EXPECT_EQ(s.wintun_session, nullptr);
    EXPECT_EQ(testing::open_descriptors(), descriptors);
    const FakeWintunCounts counts = fake.counts();
    // Each adapter created or opened must be closed once, and each packet session started must be
    // ended.
    EXPECT_EQ(counts.adapters_closed, counts.adapters_created + counts.adapters_opened);
    EXPECT_EQ(counts.sessions_ended, counts.sessions);
}

INSTANTIATE_TEST_SUITE_P(EveryExit, ConnectOutcome, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& param) {
                             // Names each instance after the row's what text with every character
                             // but a letter or digit turned into an underscore, so "no default
                             // route" becomes no_default_route.
                             std::string name = param.param.what;
                             for (char& c : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(c))) {
                                     c = '_';
                                 }
                             }
                             return name;
                         });

struct ConnectTest : SessionFixture {};

TEST_F(ConnectTest, WhileLiveChangesNothing) {
    add_tunnel_link(*this);
    connect_now();
    ASSERT_EQ(read_status(s), "VPN Connected");
    commands->take();
    // A fresh status text shows any write the second connect might make.
    set_status(s, "something else");
    ASSERT_TRUE(testing::write_file("vpn_usage.json", "{}"));
    connect_now();
    EXPECT_EQ(read_status(s), "something else");
    EXPECT_TRUE(std::filesystem::exists("vpn_usage.json"));
    EXPECT_TRUE(commands->take().empty());
    EXPECT_EQ(fake.counts().sessions, 1u);
}

TEST_F(ConnectTest, AnExistingAdapterIsOpenedNotCreated) {
    add_tunnel_link(*this);
    // The first flag makes the fake report an adapter that already exists, so connect must open it
    // instead of creating one.
    fake.set_behaviour(true, false, false);
    connect_now();
    EXPECT_EQ(read_status(s), "VPN Connected");
    EXPECT_EQ(fake.counts().adapters_opened, 1u);
    EXPECT_EQ(fake.counts().adapters_created, 0u);
}

TEST_F(ConnectTest, SendsTheKeyDatagramFirstAndAReportAtOnce) {
    add_tunnel_link(*this);
    connect_now();
    // The first datagram must be the 256-byte key; the next is 80 bytes, the size of an encrypted
    // report whose text is 48 to 63 bytes long (16 bytes of IV plus 64 of ciphertext).
    const auto key = server->receive();
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(key->size(), 256u);
    const auto report = server->receive();
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->size(), 80u);
}

TEST_F(ConnectTest, CountersCarryOnWhileRateWindowsRestart) {
    add_tunnel_link(*this);
    s.bytes_uploaded = 1000;
    s.bytes_downloaded = 2000;
    s.tx_window_bytes = 77;
    s.rx_window_bytes = 88;
    const std::int64_t before = monotonic_now(s);
    connect_now();
    ASSERT_EQ(read_status(s), "VPN Connected");
    // Upload is only checked not to shrink, since connect itself sends datagrams; download must
    // stay exactly where it was.
    EXPECT_GE(s.bytes_uploaded.load(), 1000u);
    EXPECT_EQ(s.bytes_downloaded.load(), 2000u);
    // Both rate windows restart at connect: their starts are at or after the time taken before it,
    // and their byte counts are zero.
    EXPECT_GE(s.tx_window_start.load(), before);
    EXPECT_GE(s.rx_window_start.load(), before);
    EXPECT_EQ(s.tx_window_bytes.load(), 0u);
    EXPECT_EQ(s.rx_window_bytes.load(), 0u);
    disconnect(s);
    // A disconnect and second connect still carry the download total over.
    connect_now();
    EXPECT_EQ(read_status(s), "VPN Connected");
    EXPECT_EQ(s.bytes_downloaded.load(), 2000u);
}

TEST_F(ConnectTest, DisconnectWhenIdleChangesNothingAndTwiceTearsDownOnce) {
    // An idle disconnect must leave an error status as it is and run nothing.
    set_status(s, "Failed to load wintun.dll");
    disconnect(s);
    EXPECT_EQ(read_status(s), "Failed to load wintun.dll");
    EXPECT_TRUE(commands->take().empty());

    add_tunnel_link(*this);
    connect_now();
    commands->take();
    disconnect(s);
    // The second disconnect must add no commands and end no second session.
    disconnect(s);
    EXPECT_EQ(commands->take(), command_texts(s, {12, 13, 14}));
    EXPECT_EQ(fake.counts().sessions_ended, 1u);
}

// Commands 12 to 14 use the field as it is at Disconnect; an edit that is no
// address never reaches the shell.
TEST_F(ConnectTest, DisconnectUsesTheEditedAddressOnlyWhenItIsOne) {
    add_tunnel_link(*this);
    connect_now();
    commands->take();
    write_server_ip(s, "127.0.70.9 & touch injected");
    disconnect(s);
    // The expectation is built from the edited text alone, with the interface index and gateway at
    // their HostCommandInputs defaults, and includes no command 12.
    HostCommandInputs in;
    in.server_ip = "127.0.70.9 & touch injected";
    EXPECT_EQ(commands->take(),
              (std::vector<std::string>{*host_command(13, in), *host_command(14, in)}));
}

}  // namespace
}  // namespace tarn
