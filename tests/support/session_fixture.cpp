/*
 * Builds a host for Connect tests inside the test's network namespace. SetUp needs root, switches
 * into a fresh temporary directory, writes the server's public key there, builds a veth LAN with a
 * default route and starts a UDP peer as the server. It also replaces the shell with a command
 * recorder and loads the fake adapter library by path, resetting it because its state outlives
 * each test. connect_now goes through the same server-IP field the panel uses. TearDown
 * disconnects and waits for workers before deleting the links.
 */
#include "tests/support/session_fixture.h"

#include <dlfcn.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <cstdlib>

#include "session/disconnect.h"
#include "session/workers.h"

namespace tarn::testing {

// Without TARN_BINARY_DIR the path is relative to the current directory.
std::string fake_adapter_library_path() {
    const char* dir = std::getenv("TARN_BINARY_DIR");
    return std::string(dir != nullptr ? dir : ".") + "/tests/libfakewintun.so";
}

FakeAdapterLibrary load_fake_adapter_library() {
    FakeAdapterLibrary f;
    // On failure every control pointer stays null, and SetUp's assertion on reset reports dlerror.
    void* lib = dlopen(fake_adapter_library_path().c_str(), RTLD_NOW);
    if (lib == nullptr) {
        return f;
    }
    f.reset = reinterpret_cast<void (*)()>(dlsym(lib, "FakeWintunReset"));
    f.counts = reinterpret_cast<FakeWintunCounts (*)()>(dlsym(lib, "FakeWintunGetCounts"));
    f.set_behaviour =
        reinterpret_cast<void (*)(bool, bool, bool)>(dlsym(lib, "FakeWintunSetBehaviour"));
    f.host_sends = reinterpret_cast<bool (*)(const std::uint8_t*, std::uint32_t)>(
        dlsym(lib, "FakeWintunHostSends"));
    return f;
}

EVP_PKEY* test_server_key() {
    // Generated on first call and kept for the whole process, since RSA key generation is slow.
    static EVP_PKEY* key = EVP_RSA_gen(2048);
    return key;
}

std::string public_pem(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, key);
    char* data = nullptr;
    // The returned length is copied into the string before BIO_free releases the buffer.
    const long n = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return pem;
}

std::string private_pem(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return pem;
}

std::vector<std::string> CommandRecorder::take() {
    std::lock_guard lock(mutex);
    // Hands back all lines recorded so far and leaves the list empty for the next take.
    return std::exchange(lines, {});
}

std::shared_ptr<CommandRecorder> record_commands(SessionState& s) {
    auto r = std::make_shared<CommandRecorder>();
    s.run_command = [r](const std::string& line) {
        std::lock_guard lock(r->mutex);
        r->lines.push_back(line);
        // rfind at position 0 is a prefix test; only the address assignment writes the configured
        // output file and returns the configured status, while every other command succeeds with
        // 0.
        if (line.rfind("netsh interface ip set address ", 0) == 0) {
            write_file("netsh_output.txt", r->address_assignment_output);
            return r->fail_address_assignment;
        }
        return 0;
    };
    return r;
}

void SessionFixture::SetUp() {
    TARN_REQUIRE_ROOT();
    ASSERT_FALSE(dir.path.empty());
    // Later relative paths such as the key file and netsh_output.txt land in the temporary
    // directory.
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    ASSERT_TRUE(write_file("server_public.pem", public_pem(test_server_key())));
    // The host's LAN: a default route through a gateway on a link of our own.
    TARN_MUST(
        "ip link add tarnlan type veth peer name tarnlan-peer && ip link set tarnlan-peer up && ip "
        "addr add 192.0.2.2/24 dev tarnlan && "
        "ip link set tarnlan up && ip route add default via 192.0.2.1");
    server = std::make_unique<UdpPeer>(kServer, 5555);
    ASSERT_GE(server->fd, 0);
    commands = record_commands(s);
    fake = load_fake_adapter_library();
    ASSERT_NE(fake.reset, nullptr) << dlerror();
    // The loaded library keeps its state between tests in one process, so it is cleared before
    // each.
    fake.reset();
    options.wintun_library = fake_adapter_library_path();
    options.receive_timeout_ms = 20;
}

void SessionFixture::TearDown() {
    // Workers are waited for before the links are removed, so none is still using them.
    disconnect(s);
    wait_for_earlier_workers(s);
    std::system("ip link del tarnlan 2>/dev/null; ip link del VududuVAR 2>/dev/null");
}

void SessionFixture::connect_now(const std::string& address) {
    // As the panel does: the field holds the address, Connect gets a copy.
    write_server_ip(s, address);
    connect_with(s, read_server_ip(s), 5555, options);
}

}  // namespace tarn::testing
