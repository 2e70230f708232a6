// Load for a running tarn-server, for scripts/server-bench.sh: N simulated
// clients on UDP sockets of their own, each opening a session with a key
// datagram, then (direction "up") sending 1400-byte packets as fast as
// sendmmsg takes them for the given seconds, or (direction "down") only
// keeping their sessions and draining what the server sends them, while
// something else sends packets toward their pool addresses. Prints the
// datagrams it sent and received.
//
//   server_load up|down --server ADDR --port P --key server_public.pem
//               --clients N --seconds S [--target A.B.C.D]
//   server_load pool --clients N --seconds S
//
// "pool" is the far side of "down": plain UDP, 1400-byte packets, to the
// pool addresses 10.9.0.1 to 10.9.0.N in turn (the order a fresh server
// hands them out), from inside the server's namespace.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "control/control_datagrams.h"
#include "core/packet_cipher.h"
#include "server/ipv4_packet.h"
#include "tests/support/udp_packet.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::size_t kPacket = 1400;

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        return 2;
    }
    const std::string direction = argv[1];
    std::string server = "127.0.0.1", key_path = "server_public.pem", target = "198.18.0.1";
    int port = 5555, clients = 1;
    double seconds = 5;
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        const std::string value = argv[i + 1];
        if (flag == "--server") {
            server = value;
        } else if (flag == "--port") {
            port = std::atoi(value.c_str());
        } else if (flag == "--key") {
            key_path = value;
        } else if (flag == "--clients") {
            clients = std::atoi(value.c_str());
        } else if (flag == "--seconds") {
            seconds = std::atof(value.c_str());
        } else if (flag == "--target") {
            target = value;
        }
    }
    if (direction == "pool") {
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        std::vector<sockaddr_in> targets(static_cast<std::size_t>(clients));
        for (int c = 0; c < clients; ++c) {
            targets[static_cast<std::size_t>(c)].sin_family = AF_INET;
            targets[static_cast<std::size_t>(c)].sin_port = htons(9);
            targets[static_cast<std::size_t>(c)].sin_addr.s_addr =
                htonl(0x0A090001u + static_cast<std::uint32_t>(c));
        }
        std::vector<std::uint8_t> payload(kPacket - 28, 0x33);
        constexpr int kBatch = 32;
        mmsghdr messages[kBatch];
        iovec parts[kBatch];
        std::uint64_t sent = 0;
        std::size_t next = 0;
        const auto end = std::chrono::steady_clock::now() +
                         std::chrono::microseconds(static_cast<std::int64_t>(seconds * 1e6));
        while (std::chrono::steady_clock::now() < end) {
            std::memset(messages, 0, sizeof messages);
            for (int i = 0; i < kBatch; ++i) {
                parts[i] = {payload.data(), payload.size()};
                messages[i].msg_hdr.msg_name = &targets[next++ % targets.size()];
                messages[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
                messages[i].msg_hdr.msg_iov = &parts[i];
                messages[i].msg_hdr.msg_iovlen = 1;
            }
            const int n = sendmmsg(fd, messages, kBatch, 0);
            sent += n > 0 ? static_cast<std::uint64_t>(n) : 0;
        }
        std::printf("sent %llu\n", static_cast<unsigned long long>(sent));
        return 0;
    }
    FILE* f = std::fopen(key_path.c_str(), "r");
    EVP_PKEY* pub = f != nullptr ? PEM_read_PUBKEY(f, nullptr, nullptr, nullptr) : nullptr;
    if (f != nullptr) {
        std::fclose(f);
    }
    if (pub == nullptr) {
        std::fprintf(stderr, "server_load: no public key in %s\n", key_path.c_str());
        return 1;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, server.c_str(), &to.sin_addr);

    std::vector<int> sockets;
    for (int c = 0; c < clients; ++c) {
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        // Each client from an address of its own (all of 127/8 is local), as
        // real clients are: the server rations key attempts per address.
        sockaddr_in mine{};
        mine.sin_family = AF_INET;
        mine.sin_addr.s_addr = htonl(0x7F010000u + static_cast<std::uint32_t>(c) + 1);
        bind(fd, reinterpret_cast<sockaddr*>(&mine), sizeof mine);
        const int big = 4 << 20;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pub, nullptr);
        std::size_t n = 0;
        EVP_PKEY_encrypt_init(ctx);
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING);
        EVP_PKEY_encrypt(ctx, nullptr, &n, tarn::session_key.data(), 32);
        Bytes wrapped(n);
        EVP_PKEY_encrypt(ctx, wrapped.data(), &n, tarn::session_key.data(), 32);
        EVP_PKEY_CTX_free(ctx);
        sendto(fd, wrapped.data(), n, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        sockets.push_back(fd);
        // The server rations key attempts; a pause keeps within them.
        if ((c + 1) % 50 == 0) {
            usleep(300'000);
        }
    }
    usleep(500'000);

    tarn::PacketCipher cipher;
    tarn::open_cipher(cipher, tarn::session_key.data(), 32, nullptr);
    in_addr dst{};
    inet_pton(AF_INET, target.c_str(), &dst);
    std::vector<Bytes> datagrams;
    for (int i = 0; i < 64; ++i) {
        const Bytes p = tarn::testing::udp_packet(tarn::kClientTunnelAddress, ntohl(dst.s_addr),
                                                  kPacket, static_cast<std::uint16_t>(9 + i));
        datagrams.push_back(tarn::encrypt_packet(cipher, p.data(), kPacket));
    }

    std::uint64_t sent = 0, received = 0;
    const auto end = std::chrono::steady_clock::now() +
                     std::chrono::microseconds(static_cast<std::int64_t>(seconds * 1e6));
    std::vector<std::uint8_t> sink(65536);
    constexpr int kBatch = 32;
    mmsghdr messages[kBatch];
    iovec parts[kBatch];
    std::size_t turn = 0;
    while (std::chrono::steady_clock::now() < end) {
        if (direction == "up") {
            for (int c = 0; c < clients; ++c) {
                std::memset(messages, 0, sizeof messages);
                for (int i = 0; i < kBatch; ++i) {
                    const Bytes& d =
                        datagrams[(turn + static_cast<std::size_t>(i)) % datagrams.size()];
                    parts[i] = {const_cast<std::uint8_t*>(d.data()), d.size()};
                    messages[i].msg_hdr.msg_name = &to;
                    messages[i].msg_hdr.msg_namelen = sizeof to;
                    messages[i].msg_hdr.msg_iov = &parts[i];
                    messages[i].msg_hdr.msg_iovlen = 1;
                }
                const int n = sendmmsg(sockets[static_cast<std::size_t>(c)], messages, kBatch, 0);
                sent += n > 0 ? static_cast<std::uint64_t>(n) : 0;
                ++turn;
            }
        }
        // Drain what the server sends (user counts, and in "down" the load).
        std::vector<pollfd> fds;
        for (int fd : sockets) {
            fds.push_back({fd, POLLIN, 0});
        }
        poll(fds.data(), fds.size(), direction == "up" ? 0 : 20);
        for (const pollfd& p : fds) {
            if ((p.revents & POLLIN) != 0) {
                while (recv(p.fd, sink.data(), sink.size(), 0) > 0) {
                    ++received;
                }
            }
        }
    }
    std::printf("sent %llu received %llu\n", static_cast<unsigned long long>(sent),
                static_cast<unsigned long long>(received));
    tarn::release_cipher(cipher);
    EVP_PKEY_free(pub);
    return 0;
}
