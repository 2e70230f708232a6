// tarn-server's start-up as an operator meets it, in the test's own network
// namespace: flags that are wrong, the key directory's rules, a port in use,
// ranges that clash with the host's routes, a clean stop on SIGTERM, and
// answers that leave from the address the client sent to.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "control/control_datagrams.h"
#include "core/packet_cipher.h"
#include "tests/support/test_support.h"

namespace tarn {
namespace {

using testing::read_file;
using testing::shell;

// Without TARN_RUNTIME_DIR the path is relative, so the shell resolves it against the working
// directory that SetUp has changed.
std::string server_binary() {
    const char* dir = std::getenv("TARN_RUNTIME_DIR");
    return std::string(dir != nullptr ? dir : ".") + "/tarn-server";
}

// Polls the file every 20 ms until the text appears, giving up after 15 s; this also waits for the
// .pid and .exit files that the background start writes later.
bool log_has(const std::string& path, const std::string& text) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (read_file(path).find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > give_up) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Every case runs inside its own temporary directory, so relative key directories, ledgers and
// logs never meet those of another case.
struct ServerCli : ::testing::Test {
    testing::TempDir dir;
    void SetUp() override {
        TARN_REQUIRE_ROOT();
        // The relative paths in every flag and file name below depend on this change of directory.
        ASSERT_EQ(chdir(dir.path.c_str()), 0);
    }
    // Runs the server to its end (it must end by itself); its exit code
    // and what it wrote on stderr.
    testing::ShellResult run(const std::string& flags) {
        // The redirections apply in order: stderr goes to the captured pipe first, then stdout
        // goes to /dev/null, so the output holds stderr alone; timeout ends a server that would
        // not stop by itself.
        return shell("timeout 20 " + server_binary() + " " + flags + " 2>&1 >/dev/null");
    }
    // Starts the server in the background; its exit code lands in
    // `log`.exit when it ends.
    std::string started_pid;
    // Old .pid and .exit files are removed first so that a previous start is never read. The inner
    // subshell records the server's pid, waits for it and writes its status, and the subshell
    // itself runs in the background so shell() returns at once.
    void start(const std::string& flags, const std::string& log) {
        shell("rm -f " + log + ".pid " + log + ".exit; (" + server_binary() + " " + flags + " > " +
              log + " 2>&1 & echo $! > " + log + ".pid; wait $!; echo $? > " + log +
              ".exit) >/dev/null 2>&1 &");
        ASSERT_TRUE(log_has(log + ".pid", "\n"));
        started_pid = read_file(log + ".pid");
        started_pid.pop_back();
    }
    // Cases that stop the server with SIGTERM clear started_pid first; only a server still running
    // is killed here.
    void TearDown() override {
        if (!started_pid.empty()) {
            shell("kill -KILL " + started_pid + " 2>/dev/null");
        }
    }
};

// Each bad command line must end with status 2 and print exactly one newline, and its output must
// begin with the message and contain the usage text.
TEST_F(ServerCli, BadFlagsGiveOneLineAndExitCode2) {
    // The base is a complete, valid set of required flags, so each case that adds to it brings in
    // a single error.
    const std::string base = "--listen 127.0.0.1 --key-dir k --tun tsrv0";
    const struct {
        std::string flags;
        std::string message;
    } cases[] = {
        {"", "option --listen is required"},
        {"--listen 127.0.0.1 --key-dir k", "option --tun is required"},
        {"--listen 127.0.0.1 --tun t", "option --key-dir is required"},
        {base + " --bogus 1", "unknown option '--bogus'"},
        {"--listen 300.1.2.3 --key-dir k --tun t", "--listen: '300.1.2.3' is not an IPv4 address"},
        {"--listen localhost --key-dir k --tun t", "--listen: 'localhost' is not an IPv4 address"},
        {base + " --port 0", "--port: '0' is not a port (1-65535)"},
        {base + " --port 65536", "--port: '65536' is not a port"},
        {base + " --port 55x", "--port: '55x' is not a port"},
        {base + " --pool 10.9.0.1/16", "--pool: '10.9.0.1/16' is not a network"},
        {base + " --pool 10.9.0.0/31", "--pool: '10.9.0.0/31' is not a network"},
        {base + " --pool 10.9.0.0", "--pool: '10.9.0.0' is not a network"},
        {base + " --quota-mb 0", "--quota-mb: '0' is not a positive number of MB"},
        {base + " --quota-mb -5", "--quota-mb: '-5' is not a positive number of MB"},
        {base + " --reset-hours 600000", "--reset-hours: '600000' is not a number of hours"},
        {base + " --port", "option --port needs a value"},
        {base + " --listen 127.0.0.2", "option --listen given twice"},
        {"--listen 127.0.0.1 --key-dir k --tun averyveryverylongname",
         "--tun: 'averyveryverylongname' is not an interface name"},
    };
    for (const auto& c : cases) {
        const auto r = run(c.flags);
        EXPECT_EQ(r.status, 2) << c.flags << "\n" << r.output;
        // rfind at position 0 tests for a prefix: the output must begin with the message.
        EXPECT_EQ(r.output.rfind("tarn-server: " + c.message, 0), 0u) << c.flags << "\n"
                                                                      << r.output;
        EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 1) << r.output;
        EXPECT_NE(r.output.find("usage: tarn-server --listen ADDR"), std::string::npos) << r.output;
    }
    // Flags are checked before anything is written, so no key directory k appears.
    EXPECT_EQ(shell("ls k 2>/dev/null").output, "") << "nothing made for a bad command line";
}

// Each refused directory must give status 1, unlike the 2 for bad flags, and a single "cannot
// start" line; an empty directory gets a new pair.
TEST_F(ServerCli, TheKeyDirectoryMustHoldBothHalvesOrNeither) {
    EVP_PKEY* key = EVP_RSA_gen(2048);
    ASSERT_NE(key, nullptr);
    // Writes the private half as unencrypted PEM (no cipher, no passphrase) and the public half as
    // a PUBKEY PEM.
    auto write_pem = [&](const std::string& path, bool private_part) {
        FILE* f = std::fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        if (private_part) {
            PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
        } else {
            PEM_write_PUBKEY(f, key);
        }
        std::fclose(f);
    };
    // The string starts with a space because it follows --key-dir and its value.
    const std::string flags = " --listen 127.0.0.1 --port 5601 --tun tsrv0 --ledger l.sqlite3";
    TARN_MUST("mkdir -p only-private only-public junk mismatched");
    write_pem("only-private/private.pem", true);
    write_pem("only-public/server_public.pem", false);
    TARN_MUST("echo junk > junk/private.pem");
    write_pem("junk/server_public.pem", false);
    // The public half is written from a second, newly generated key, so it does not match this
    // private half.
    write_pem("mismatched/private.pem", true);
    EVP_PKEY_free(key);
    key = EVP_RSA_gen(2048);
    write_pem("mismatched/server_public.pem", false);
    EVP_PKEY_free(key);
    const struct {
        std::string dir;
        std::string message;
    } refused[] = {
        {"only-private",
         "only-private/server_public.pem is missing beside only-private/private.pem"},
        {"only-public", "only-public/private.pem is missing beside only-public/server_public.pem"},
        {"junk", "junk/private.pem holds no RSA private key"},
        {"mismatched", "mismatched/server_public.pem does not belong to mismatched/private.pem"},
    };
    for (const auto& c : refused) {
        const auto r = run("--key-dir " + c.dir + flags);
        EXPECT_EQ(r.status, 1) << c.dir << "\n" << r.output;
        EXPECT_NE(r.output.find("tarn-server: cannot start: " + c.message), std::string::npos)
            << r.output;
        EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 1) << r.output;
    }
    // Neither: a new pair, said so, the private half for the owner alone.
    start("--key-dir fresh" + flags, "fresh.log");
    // The directory fresh does not exist before this start.
    ASSERT_TRUE(log_has("fresh.log", "listening on 127.0.0.1:5601")) << read_file("fresh.log");
    EXPECT_NE(read_file("fresh.log").find("made a new 2048-bit RSA key pair in fresh"),
              std::string::npos);
    struct stat st {};
    ASSERT_EQ(stat("fresh/private.pem", &st), 0);
    // Masking with 0777 compares only the permission bits: the private half is readable and
    // writable by the owner alone, and the public half is readable by everyone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat("fresh/server_public.pem", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // The server must exit with status 0; started_pid is cleared so that TearDown kills nothing
    // and the next start can record its own pid.
    shell("kill -TERM " + started_pid);
    ASSERT_TRUE(log_has("fresh.log.exit", "0\n")) << read_file("fresh.log");
    started_pid.clear();
    // The next start uses that pair and makes none.
    start("--key-dir fresh" + flags, "again.log");
    // This server is left running, and TearDown kills it.
    ASSERT_TRUE(log_has("again.log", "listening on")) << read_file("again.log");
    EXPECT_EQ(read_file("again.log").find("made a new"), std::string::npos);
}

TEST_F(ServerCli, APortInUseOrARangeTheHostRoutesStopsTheStart) {
    const int taken = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(5602);
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    auto r = run("--listen 127.0.0.1 --port 5602 --key-dir k --tun tsrv0");
    close(taken);
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(
        r.output.find("cannot start: cannot listen on 127.0.0.1:5602: Address already in use"),
        std::string::npos)
        << r.output;
    // ip exits with 1 when the link does not exist, so any TUN made before the failure has been
    // removed.
    EXPECT_EQ(shell("ip link show tsrv0").status, 1) << "no TUN left behind";

    TARN_MUST(
        "ip link add dummy7 type veth peer name dummy7b && ip link set dummy7 up && ip link set "
        "dummy7b up && "
        "ip route add 10.9.128.0/20 dev dummy7 && ip route add 10.0.0.128/25 dev dummy7");
    r = run("--listen 127.0.0.1 --port 5602 --key-dir k --tun tsrv0");
    EXPECT_EQ(r.status, 1) << r.output;
    // With two clashes, only the common prefix is checked, because the message does not fix which
    // route is named.
    EXPECT_NE(r.output.find("overlaps the host's route to 10."), std::string::npos) << r.output;
    // With the /25 gone, only the pool clash remains, and it is named exactly.
    TARN_MUST("ip route del 10.0.0.128/25 dev dummy7");
    r = run("--listen 127.0.0.1 --port 5602 --key-dir k --tun tsrv0");
    EXPECT_NE(
        r.output.find("the pool range 10.9.0.0/16 overlaps the host's route to 10.9.128.0/20"),
        std::string::npos)
        << r.output;
    // Another pool clears it; an interface of the TUN's name does not.
    r = run("--listen 127.0.0.1 --port 5602 --key-dir k --tun dummy7 --pool 10.10.0.0/16");
    // The TUN flag names the existing veth end, and the changed pool no longer clashes with its
    // route.
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("interface dummy7 already exists"), std::string::npos) << r.output;
    // Deleting one veth end removes its peer and the routes through it.
    TARN_MUST("ip link del dummy7");
}

TEST_F(ServerCli, AnswersLeaveFromTheAddressTheClientSentToAndSigtermEndsCleanly) {
    start("--listen 0.0.0.0 --port 5603 --key-dir k --tun tsrv0 --ledger l.sqlite3", "server.log");
    ASSERT_TRUE(log_has("server.log", "listening on 0.0.0.0:5603")) << read_file("server.log");
    const std::string link = shell("ip -o -4 addr show dev tsrv0").output;
    EXPECT_NE(link.find("inet 10.0.0.1/24"), std::string::npos) << link;
    EXPECT_NE(shell("ip -4 route show dev tsrv0").output.find("10.9.0.0/16"), std::string::npos);

    // A key datagram to 127.0.0.2 from a socket on 127.0.0.1: the route
    // back would pick 127.0.0.1 as the source, but the answer must come
    // from the address that was asked.
    FILE* f = std::fopen("k/server_public.pem", "r");
    ASSERT_NE(f, nullptr);
    EVP_PKEY* pub = PEM_read_PUBKEY(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    ASSERT_NE(pub, nullptr);
    // Wraps the 32-byte session_key with the server's public key using RSA-OAEP; the first encrypt
    // call, with a null output, only sets n to the size needed, which is 256 for a 2048-bit key.
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pub, nullptr);
    std::size_t n = 0;
    ASSERT_GT(EVP_PKEY_encrypt_init(ctx), 0);
    ASSERT_GT(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING), 0);
    ASSERT_GT(EVP_PKEY_encrypt(ctx, nullptr, &n, session_key.data(), 32), 0);
    std::vector<std::uint8_t> wrapped(n);
    ASSERT_GT(EVP_PKEY_encrypt(ctx, wrapped.data(), &n, session_key.data(), 32), 0);
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(pub);

    // The port is left at 0, so the kernel picks one.
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in me{};
    me.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &me.sin_addr);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&me), sizeof me), 0);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(5603);
    inet_pton(AF_INET, "127.0.0.2", &server.sin_addr);
    ASSERT_EQ(sendto(s, wrapped.data(), n, 0, reinterpret_cast<sockaddr*>(&server), sizeof server),
              static_cast<ssize_t>(n));
    pollfd p{s, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1) << "no user count within 5 s";
    // At most 63 bytes are read, so text stays terminated; a failed read gives -1, which becomes
    // an empty string.
    char text[64] = {};
    sockaddr_in from{};
    socklen_t from_size = sizeof from;
    const ssize_t got =
        recvfrom(s, text, sizeof text - 1, 0, reinterpret_cast<sockaddr*>(&from), &from_size);
    close(s);
    EXPECT_EQ(std::string(text, got > 0 ? static_cast<std::size_t>(got) : 0), "USER_COUNT:1");
    char source[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &from.sin_addr, source, sizeof source);
    EXPECT_STREQ(source, "127.0.0.2");

    // Hostile input never stops it; the stop signal does, cleanly.
    shell(
        "bash -c 'for i in $(seq 300); do head -c $((i % 290 + 1)) /dev/urandom > "
        "/dev/udp/127.0.0.1/5603; done'");
    // The 300 random datagrams, sent before this line, have lengths i % 290 + 1, which covers 1 to
    // 290 bytes. Afterwards SIGTERM must still end the server with status 0, remove the TUN and
    // log the stop.
    shell("kill -TERM " + started_pid);
    // The wait is for any line, so that a status other than 0 shows up in the check below instead
    // of as a timeout.
    ASSERT_TRUE(log_has("server.log.exit", "\n")) << read_file("server.log");
    started_pid.clear();
    EXPECT_EQ(read_file("server.log.exit"), "0\n");
    EXPECT_NE(read_file("server.log").find("stopped; TUN tsrv0 removed"), std::string::npos);
    EXPECT_EQ(shell("ip link show tsrv0").status, 1);
    const std::string log = read_file("server.log");
    EXPECT_NE(log.find("client arrived: 127.0.0.1:"), std::string::npos) << log;
    EXPECT_NE(log.find("no_session="), std::string::npos) << log;
    EXPECT_NE(log.find("stats: 1 clients"), std::string::npos) << log;
}

}  // namespace
}  // namespace tarn
