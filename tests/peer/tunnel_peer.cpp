// A small tunnel server for end-to-end tests and demos. It speaks the
// client's protocol with the client's own cipher and JSON code: it unwraps the
// key datagram with its RSA private key, forwards decrypted packets into a TUN
// device of its own (whose kernel then answers pings, UDP and TCP), sends the
// TUN's replies back encrypted, and can send a user count and a quota status.
// With --answer-reports it answers every usage report with a user count one
// higher than the last, as a server does whose figures move while the client
// sits idle; that also keeps a session without traffic alive.
//
//   tunnel_peer --listen ADDR --key private.pem [--tun NAME]
//               [--user-count N] [--quota JSON] [--answer-reports yes] [--port 5555]
//
// It prints one line per event on standard output ("ready", "key ok",
// "usage_report {...}", "user count N") so a test can follow it, and runs
// until killed.

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "control/control_datagrams.h"
#include "core/packet_cipher.h"

namespace {

struct Options {
    std::string listen = "127.0.0.1";
    std::uint16_t port = tarn::kServerPort;
    std::string key_path;
    std::string tun_name;
    std::string user_count;
    std::string quota;
    bool answer_reports = false;
};

bool parse_options(int argc, char** argv, Options& o) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        const std::string value = argv[i + 1];
        if (flag == "--listen") {
            o.listen = value;
        } else if (flag == "--port") {
            o.port = static_cast<std::uint16_t>(std::stoi(value));
        } else if (flag == "--key") {
            o.key_path = value;
        } else if (flag == "--tun") {
            o.tun_name = value;
        } else if (flag == "--user-count") {
            o.user_count = value;
        } else if (flag == "--quota") {
            o.quota = value;
        } else if (flag == "--answer-reports") {
            o.answer_reports = value == "yes";
        } else {
            return false;
        }
    }
    return !o.key_path.empty();
}

// The session key the client sent, or empty when it does not unwrap.
std::vector<std::uint8_t> unwrap_key(EVP_PKEY* key, const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> out;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    std::size_t n = 0;
    if (ctx != nullptr && EVP_PKEY_decrypt_init(ctx) > 0 &&
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) > 0 &&
        EVP_PKEY_decrypt(ctx, nullptr, &n, data, size) > 0) {
        out.resize(n);
        if (EVP_PKEY_decrypt(ctx, out.data(), &n, data, size) > 0) {
            out.resize(n);
        } else {
            out.clear();
        }
    }
    EVP_PKEY_CTX_free(ctx);
    return out;
}

int open_tun(const std::string& name) {
    const int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parse_options(argc, argv, o)) {
        std::fprintf(stderr,
                     "usage: tunnel_peer --listen ADDR --key private.pem [--tun NAME] "
                     "[--user-count N] [--quota JSON] [--answer-reports yes] [--port P]\n");
        return 2;
    }
    FILE* f = std::fopen(o.key_path.c_str(), "rb");
    EVP_PKEY* key = f != nullptr ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
    if (f != nullptr) {
        std::fclose(f);
    }
    if (key == nullptr) {
        std::fprintf(stderr, "tunnel_peer: cannot read private key %s\n", o.key_path.c_str());
        return 1;
    }

    tarn::SessionState cipher;
    if (!tarn::open_cipher(cipher)) {
        return 1;
    }
    const int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(o.port);
    inet_pton(AF_INET, o.listen.c_str(), &local.sin_addr);
    if (bind(udp, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        std::perror("tunnel_peer: bind");
        return 1;
    }
    const int tun = o.tun_name.empty() ? -1 : open_tun(o.tun_name);
    if (!o.tun_name.empty() && tun < 0) {
        std::perror("tunnel_peer: tun");
        return 1;
    }
    say("ready");

    sockaddr_in client{};
    bool have_client = false;
    std::vector<std::uint8_t> buf(65536);
    // The count the answers go on from; one that is no number starts them at 1.
    long user_count = std::strtol(o.user_count.c_str(), nullptr, 10);
    auto send_to_client = [&](const std::vector<std::uint8_t>& d) {
        sendto(udp, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&client), sizeof client);
    };

    for (;;) {
        pollfd fds[2] = {{udp, POLLIN, 0}, {tun, POLLIN, 0}};
        if (poll(fds, tun >= 0 ? 2 : 1, -1) < 0) {
            continue;
        }
        if ((fds[0].revents & POLLIN) != 0) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n =
                recvfrom(udp, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n <= 0) {
                continue;
            }
            const auto size = static_cast<std::size_t>(n);
            // Only a datagram of the key's own size can be the key datagram;
            // trying every packet would make the peer a slow RSA box.
            const auto unwrapped = size == static_cast<std::size_t>(EVP_PKEY_get_size(key))
                                       ? unwrap_key(key, buf.data(), size)
                                       : std::vector<std::uint8_t>();
            if (unwrapped.size() == 32) {
                const bool ok = std::memcmp(unwrapped.data(), tarn::session_key.data(), 32) == 0;
                client = from;
                have_client = true;
                say(ok ? "key ok" : "key unexpected");
                if (!o.user_count.empty()) {
                    const std::string text = "USER_COUNT:" + o.user_count;
                    send_to_client({text.begin(), text.end()});
                }
                if (!o.quota.empty()) {
                    send_to_client(tarn::encrypt_packet(
                        cipher, reinterpret_cast<const std::uint8_t*>(o.quota.data()),
                        static_cast<std::uint32_t>(o.quota.size())));
                }
                continue;
            }
            client = from;
            const auto plain =
                tarn::decrypt_packet(cipher, buf.data(), static_cast<std::uint32_t>(size));
            if (plain.empty()) {
                continue;
            }
            if (plain.front() == '{') {
                say(std::string(plain.begin(), plain.end()).insert(0, "usage_report "));
                if (o.answer_reports) {
                    ++user_count;
                    const std::string text = "USER_COUNT:" + std::to_string(user_count);
                    send_to_client({text.begin(), text.end()});
                    say("user count " + std::to_string(user_count));
                }
                continue;
            }
            if (tun >= 0 && write(tun, plain.data(), plain.size()) < 0) {
                std::perror("tunnel_peer: write");
            }
        }
        if (tun >= 0 && (fds[1].revents & POLLIN) != 0) {
            const ssize_t n = read(tun, buf.data(), buf.size());
            if (n > 0 && have_client) {
                send_to_client(
                    tarn::encrypt_packet(cipher, buf.data(), static_cast<std::uint32_t>(n)));
            }
        }
    }
}
