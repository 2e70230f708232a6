#pragma once
// A host for Connect inside the test's own network namespace: a LAN link with
// a default route, a loopback tunnel server, the server's key file in a
// private working directory, the in-memory adapter loaded by path, and a
// recording command runner in place of the shell.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/session_state.h"
#include "session/connect.h"
#include "tests/support/memory_adapter.h"
#include "tests/support/test_support.h"
#include "tests/support/udp_peer.h"

namespace tarn::testing {

// The controls of the in-memory adapter as loaded by Connect from its file.
struct FakeAdapterLibrary {
    void (*reset)() = nullptr;
    FakeWintunCounts (*counts)() = nullptr;
    void (*set_behaviour)(bool adapter_exists, bool create_fails, bool start_fails) = nullptr;
    bool (*host_sends)(const std::uint8_t* packet, std::uint32_t size) = nullptr;
};
std::string fake_adapter_library_path();
FakeAdapterLibrary load_fake_adapter_library();

// A 2048-bit RSA key pair, made once per process.
EVP_PKEY* test_server_key();
std::string public_pem(EVP_PKEY* key);
std::string private_pem(EVP_PKEY* key);

struct CommandRecorder {
    std::mutex mutex;
    std::vector<std::string> lines;
    int fail_address_assignment = 0;  // exit status of command 1
    std::string address_assignment_output;

    std::vector<std::string> take();
};
// Installs a recorder as the session's command runner.
std::shared_ptr<CommandRecorder> record_commands(SessionState& s);

struct SessionFixture : ::testing::Test {
    static constexpr const char* kServer = "127.0.70.1";
    SessionState s;
    TempDir dir;
    std::unique_ptr<UdpPeer> server;
    std::shared_ptr<CommandRecorder> commands;
    FakeAdapterLibrary fake;
    ConnectOptions options;

    void SetUp() override;
    void TearDown() override;
    // Connect as the panel does, with the fixture's options.
    void connect_now(const std::string& address = kServer);
};

}  // namespace tarn::testing
