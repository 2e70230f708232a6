// The real client on a display of the test's own, driven through its window
// as a user drives it: the server's address typed into "Server IP" and
// Connect clicked, with the project's tunnel peer as the server in a
// namespace of its own. Then the client ends with the session live, each test
// another way (its close box, a termination signal, the display lost, a kill
// and a new start): the host must be left as it was before Connect.
//
// This test runs inside a network namespace of its own (the client's side);
// the server's namespace and the veth pair between them carry this process's
// id and go when the test ends.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/host_netns_support.h"
#include "tests/support/panel_layout.h"
#include "tests/support/test_support.h"
#include "tests/support/x_display.h"

namespace tarn::testing {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr const char* kTitle = "Tarn VPN FREE (AES-256 Encryption)";
// TEST-NET addresses; they exist only on the veth pair this test creates.
constexpr const char* kServer = "192.0.2.1";
constexpr const char* kClientAddress = "192.0.2.2/24";
constexpr const char* kPeerTun = "peer0";
constexpr const char* kQuota =
    R"({"type":"quota_status","remaining":314572800,"total_uploaded":104857600,)"
    R"("total_downloaded":52428800,"reset_in":14400})";
// Hang guards only: each is far beyond what the step takes.
constexpr auto kGenerous = 60s;

std::string runtime_dir() {
    const char* dir = std::getenv("TARN_RUNTIME_DIR");
    return dir != nullptr ? dir : ".";
}

std::string binary_dir() {
    const char* dir = std::getenv("TARN_BINARY_DIR");
    return dir != nullptr ? dir : ".";
}

// Waits until `done` holds or the time is up; returns whether it held.
template <typename Done>
bool wait_until(Done done, std::chrono::milliseconds timeout = kGenerous) {
    const auto deadline = SteadyClock::now() + timeout;
    while (!done()) {
        if (SteadyClock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

bool file_has(const std::string& path, const std::string& text) {
    return read_file(path).find(text) != std::string::npos;
}

bool has_route_starting(const std::string& prefix) {
    for (const std::string& line : main_routes()) {
        if (line.rfind(prefix, 0) == 0) {
            return true;
        }
    }
    return false;
}

bool link_exists(const std::string& name) {
    return shell("ip link show dev " + name).status == 0;
}

// The server's namespace, joined to this test's own by a veth pair.
// Removed with the object; whatever runs inside must have ended by then.
struct ServerNamespace {
    const std::string id = std::to_string(getpid());
    const std::string name = "tarn-appsession-" + id + "-server";
    ~ServerNamespace() { shell("ip netns del " + name); }
    std::string exec(const std::string& command) const {
        return "ip netns exec " + name + " " + command;
    }
};

int packed(const Rgb& c) {
    return (c.red << 16) | (c.green << 8) | c.blue;
}

// The colours that occur in `pixels`.
std::set<int> colours(const std::vector<Rgb>& pixels) {
    std::set<int> out;
    for (const Rgb& c : pixels) {
        out.insert(packed(c));
    }
    return out;
}

// A user's hands on the client's window. The library reads the input state
// once per frame, so a press and its release (of a button or a key) in the
// same frame would be lost, and on a loaded machine a frame may take long:
// each step waits for the window to show it was taken in before the next.
struct Hands {
    XClient& x;
    std::string display;
    std::uint64_t window;

    bool xdotool(const std::string& args) const {
        const ShellResult r = shell("DISPLAY=" + display + " xdotool " + args);
        if (r.status != 0) {
            ADD_FAILURE() << "xdotool " << args << ": " << r.output;
        }
        return r.status == 0;
    }

    // The pixels of `r`, row by row.
    std::vector<Rgb> look(const Rect& r) const {
        const Image image = x.capture(window);
        std::vector<Rgb> out;
        if (r.x + r.width > image.width || r.y + r.height > image.height) {
            return out;
        }
        for (int y = r.y; y < r.y + r.height; ++y) {
            for (int px = r.x; px < r.x + r.width; ++px) {
                out.push_back(image.at(px, y));
            }
        }
        return out;
    }

    bool looks_changed(const Rect& r, const std::vector<Rgb>& before) const {
        const std::vector<Rgb> now = look(r);
        return now.size() == before.size() &&
               !std::equal(now.begin(), now.end(), before.begin(),
                           [](const Rgb& a, const Rgb& b) { return packed(a) == packed(b); });
    }

    // Presses the first button on the middle of `target` and releases it once
    // the target shows the press: a button takes its held colour, a text
    // field its cursor.
    bool click(const Rect& target) const {
        const std::vector<Rgb> before = look(target);
        const Point at = centre(target);
        return xdotool("mousemove --window " + std::to_string(window) + " " + std::to_string(at.x) +
                       " " + std::to_string(at.y) + " mousedown 1") &&
               wait_until([&] { return looks_changed(target, before); }) && xdotool("mouseup 1");
    }

    // Ctrl+A in the active field, released once the selection shows; then
    // `text` typed over the selection, done once the selection has gone.
    bool replace_text(const Rect& field, const std::string& text) const {
        const std::set<int> unselected = colours(look(field));
        std::set<int> selection;
        auto selection_shows = [&] {
            selection.clear();
            for (int c : colours(look(field))) {
                if (unselected.count(c) == 0) {
                    selection.insert(c);
                }
            }
            return !selection.empty();
        };
        auto selection_gone = [&] {
            for (int c : colours(look(field))) {
                if (selection.count(c) != 0) {
                    return false;
                }
            }
            return true;
        };
        return xdotool("keydown ctrl+a") && wait_until(selection_shows) &&
               xdotool("keyup ctrl+a") && xdotool("type --delay 20 " + text) &&
               wait_until(selection_gone);
    }
};

// One line of text on the panel: rows that hold text-coloured pixels.
struct TextBand {
    Rect rect;
};

// The lines of text under the panel's buttons, top to bottom, each as wide
// as the panel's inside.
std::vector<TextBand> text_bands(const Image& image, const PanelLayout& layout) {
    std::vector<TextBand> bands;
    const int left = layout.panel.x + 2;
    const int right = std::min(layout.panel.x + layout.panel.width - 2, image.width);
    const int top = layout.connect_button.y + layout.connect_button.height;
    const int bottom = std::min(layout.panel.y + layout.panel.height - 2, image.height);
    bool in_band = false;
    for (int y = top; y < bottom; ++y) {
        bool text = false;
        for (int px = left; px < right && !text; ++px) {
            const Rgb c = image.at(px, y);
            text = c.red > 200 && c.green > 200 && c.blue > 200;
        }
        if (text && !in_band) {
            bands.push_back({Rect{left, y, right - left, 1}});
        } else if (text) {
            bands.back().rect.height = y - bands.back().rect.y + 1;
        }
        in_band = text;
    }
    return bands;
}

// The server's side (its namespace, the veth pair, the peer), a display, a
// resolver stand-in that records what the client gave and took back, and the
// client started on that display in a working directory of its own.
class AppSession : public ::testing::Test {
  protected:
    void SetUp() override {
        TARN_REQUIRE_ROOT();
        if (!host_has_program("xdotool")) {
            if (skips_forbidden()) {
                FAIL() << "needs the xdotool package; CI=true forbids skipping";
            }
            GTEST_SKIP() << "needs the xdotool package";
        }
        remove_dns_records();

        // The server: its namespace, the link, and the peer with a TUN of its own.
        TARN_MUST("ip netns add " + server_ns.name);
        const std::string server_end = "tass" + server_ns.id;
        TARN_MUST("ip link add " + client_end + " type veth peer name " + server_end + " netns " +
                  server_ns.name);
        // No IPv6 on either side: the kernel would otherwise send router
        // solicitations into the TUNs.
        const std::string no_ipv6 =
            "sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1";
        TARN_MUST(server_ns.exec("sh -c '" + no_ipv6 + " && ip link set lo up && ip addr add " +
                                 kServer + "/24 dev " + server_end + " && ip link set " +
                                 server_end + " up'"));
        TARN_MUST(no_ipv6);
        TARN_MUST("ip addr add " + std::string(kClientAddress) + " dev " + client_end +
                  " && ip link set " + client_end + " up && ip route add default via " + kServer);

        TARN_MUST("cd " + peer_dir.path +
                  " && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "
                  "private.pem && openssl pkey -in private.pem -pubout -out " +
                  work.path + "/server_public.pem");
        ASSERT_TRUE(write_file(
            peer_dir.path + "/peer.sh",
            "#!/bin/sh\nexec " +
                server_ns.exec(binary_dir() + "/tests/tunnel_peer --listen " + kServer +
                               " --key private.pem --tun " + kPeerTun +
                               " --user-count 3 --answer-reports yes --quota '" + kQuota + "'") +
                "\n"));
        TARN_MUST("chmod +x " + peer_dir.path + "/peer.sh");
        peer.emplace(peer_dir.path + "/peer.sh", peer_dir.path, "");
        ASSERT_TRUE(wait_until([&] { return file_has(peer_out(), "ready"); }))
            << "the peer did not start:\n"
            << read_file(peer_dir.path + "/stderr.txt");
        TARN_MUST(server_ns.exec(std::string("sh -c 'ip addr add 10.0.0.1/24 dev ") + kPeerTun +
                                 " && ip link set " + kPeerTun + " up'"));

        ASSERT_FALSE(display->display().empty()) << "Xvfb did not start";
        x.emplace(display->display());
        ASSERT_TRUE(x->ok());
        // A resolvconf stand-in ahead of the host's own, so the DNS commands
        // never reach a resolver that serves the host outside the namespace.
        // It records each call, and whether the client's window was still on
        // the screen when the servers were taken back.
        dns_log = stand_ins.path + "/dns.log";
        ASSERT_TRUE(write_file(stand_ins.path + "/resolvconf",
                               "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + dns_log +
                                   "'\n"
                                   "case \"$1\" in\n"
                                   "  -a) cat >> '" +
                                   dns_log +
                                   "' ;;\n"
                                   "  -d) if xdotool search --onlyvisible --name '^Tarn VPN FREE ' "
                                   "> /dev/null 2>&1; then echo 'window shown' >> '" +
                                   dns_log + "'; else echo 'window hidden' >> '" + dns_log +
                                   "'; fi ;;\nesac\n"));
        TARN_MUST("chmod +x " + stand_ins.path + "/resolvconf");
        const char* path = std::getenv("PATH");
        setenv("PATH", (stand_ins.path + ":" + (path != nullptr ? path : "")).c_str(), 1);
        routes_before = main_routes();
    }

    void TearDown() override {
        setenv("PATH", saved_path.c_str(), 1);
        remove_dns_records();
    }

    std::string peer_out() const { return peer_dir.path + "/stdout.txt"; }

    std::string client_output() const {
        return "client stdout:\n" + read_file(work.path + "/stdout.txt") + "client stderr:\n" +
               read_file(work.path + "/stderr.txt");
    }

    // The client, started afresh; true once its panel shows.
    bool start_client() {
        client.reset();
        client.emplace(runtime_dir() + "/tarn-vpn", work.path, display->display());
        window = x->wait_for_window(kTitle, kGenerous);
        if (window == 0) {
            ADD_FAILURE() << "no window titled \"" << kTitle << "\"\n" << client_output();
            return false;
        }
        const bool shown = wait_until([&] {
            layout = find_panel_layout(x->capture(window));
            return layout.has_value();
        });
        EXPECT_TRUE(shown) << "the control panel did not show";
        return shown;
    }

    // The server's address typed into the field, Connect clicked, and the
    // session up with traffic from the server's side crossing it, which keeps
    // it live so that nothing but the client's own ending can end it.
    void connect_in_window() {
        const Hands hands{*x, display->display(), window};
        ASSERT_TRUE(hands.click(layout->server_ip_field)) << "the field took no click";
        ASSERT_TRUE(hands.replace_text(layout->server_ip_field, kServer))
            << "the field did not take the address";
        ASSERT_TRUE(hands.click(layout->connect_button)) << "Connect showed no press";

        ASSERT_TRUE(wait_until([&] { return file_has(peer_out(), "key ok"); }))
            << "the peer got no session key:\n"
            << read_file(peer_out()) << client_output();
        // The last routes Connect sets; the host route to the server comes
        // before them.
        ASSERT_TRUE(wait_until([] {
            return has_route_starting("0.0.0.0/1 via 10.0.0.1 ") &&
                   has_route_starting("128.0.0.0/1 via 10.0.0.1 ");
        })) << "the tunnel's routes did not appear:\n"
            << all_routes() << client_output();
        EXPECT_TRUE(
            has_route_starting(std::string(kServer) + " via " + kServer + " dev " + client_end))
            << all_routes();
        EXPECT_TRUE(link_exists("VududuVAR"));
        ASSERT_TRUE(wait_until([&] { return file_has(dns_log, "nameserver 8.8.8.8"); }))
            << "the resolver was given no servers:\n"
            << read_file(dns_log);

        ASSERT_TRUE(
            write_file(peer_dir.path + "/ping.sh",
                       "#!/bin/sh\nexec " + server_ns.exec("ping -n -i 0.2 10.0.0.2") + "\n"));
        TARN_MUST("chmod +x " + peer_dir.path + "/ping.sh");
        pinger.emplace(peer_dir.path + "/ping.sh", ping_dir.path, "");
        ASSERT_TRUE(wait_until([&] {
            return file_has(ping_dir.path + "/stdout.txt", "from 10.0.0.2");
        })) << "no reply through the tunnel:\n"
            << read_file(ping_dir.path + "/stdout.txt") << client_output();
    }

    // The whole teardown ran before the process ended: closing the adapter
    // alone would take the routes through it along, but the host route to
    // the server goes through the LAN link and only Disconnect's commands
    // remove it; and the resolver was told to forget the tunnel's servers.
    void expect_host_as_before() {
        EXPECT_FALSE(has_route_starting(std::string(kServer) + " ")) << all_routes();
        EXPECT_FALSE(has_route_starting("0.0.0.0/1 ")) << all_routes();
        EXPECT_FALSE(has_route_starting("128.0.0.0/1 ")) << all_routes();
        EXPECT_FALSE(link_exists("VududuVAR"));
        EXPECT_EQ(main_routes(), routes_before);
        EXPECT_TRUE(file_has(dns_log, "-d VududuVAR\n")) << read_file(dns_log);
    }

    // Declared in the order they must be set up; they go in reverse.
    const std::string saved_path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    ServerNamespace server_ns;
    const std::string client_end = "tasc" + server_ns.id;
    TempDir peer_dir;
    TempDir work;  // fresh: no earlier "imgui.ini" moves the panel
    TempDir stand_ins;
    TempDir ping_dir;
    std::string dns_log;
    std::optional<Child> peer;
    std::optional<Xvfb> display{std::in_place};
    std::optional<XClient> x;
    std::optional<Child> client;
    std::optional<Child> pinger;
    std::vector<std::string> routes_before;
    std::uint64_t window = 0;
    std::optional<PanelLayout> layout;
};

// Quit with the session live, as the window manager's close box does: the
// process takes the whole session down before it ends, with exit code 0, and
// its window is off the screen before that teardown starts. Root, working in
// a directory others could write to, never writes through a link planted
// under the names of its files there.
TEST_F(AppSession, ConnectClickedInTheWindowAndQuitWithALiveSessionTearsDownBeforeExitZero) {
    TempDir outside;
    const std::string precious = "someone else's file\n";
    for (const char* name : {"netsh_output.txt", "imgui.ini"}) {
        ASSERT_TRUE(write_file(outside.path + "/" + name, precious));
        TARN_MUST("ln -s '" + outside.path + "/" + name + "' '" + work.path + "/" + name + "'");
    }
    auto expect_outside_untouched = [&](const char* when) {
        for (const char* name : {"netsh_output.txt", "imgui.ini"}) {
            EXPECT_EQ(read_file(outside.path + "/" + name), precious) << name << " " << when;
        }
    };

    ASSERT_TRUE(start_client());
    connect_in_window();
    if (HasFatalFailure()) {
        return;
    }
    expect_outside_untouched("after Connect");

    const Hands hands{*x, display->display(), window};
    // The user does nothing now. The peer answers the next usage report
    // with a higher user count; the inbound pump stores it on its own
    // thread, and the window must show it without any input to wake it.
    auto counts_sent = [&] {
        const std::string out = read_file(peer_out());
        std::size_t n = 0;
        for (std::size_t at = out.find("user count"); at != std::string::npos;
             at = out.find("user count", at + 1)) {
            ++n;
        }
        return n;
    };
    std::vector<TextBand> bands;
    std::size_t sent = 0;
    // A quiet moment first, so the picture taken holds the last count sent.
    ASSERT_TRUE(wait_until([&] {
        sent = counts_sent();
        std::this_thread::sleep_for(500ms);
        bands = text_bands(x->capture(window), *layout);
        return bands.size() >= 2 && counts_sent() == sent;
    })) << "the panel shows no status and users lines";
    const std::vector<Rgb> users_before = hands.look(bands[1].rect);
    const std::vector<Rgb> status_before = hands.look(bands[0].rect);
    ASSERT_TRUE(wait_until([&] { return counts_sent() > sent; }, 20s))
        << "the peer answered no usage report:\n"
        << read_file(peer_out());
    EXPECT_TRUE(wait_until([&] { return hands.looks_changed(bands[1].rect, users_before); }, 1s))
        << "the new user count was not drawn within a second of its sending";
    EXPECT_FALSE(hands.looks_changed(bands[0].rect, status_before))
        << "the status line changed: the session did not stay as it was";

    x->request_close(window);
    const std::optional<int> code = client->wait_exit(kGenerous);
    ASSERT_TRUE(code.has_value()) << "still running after WM_DELETE_WINDOW\n" << client_output();
    EXPECT_EQ(*code, 0) << client_output();
    expect_host_as_before();
    const std::string log = read_file(dns_log);
    EXPECT_EQ(log.substr(log.rfind("-d VududuVAR\n")), "-d VududuVAR\nwindow hidden\n") << log;
    expect_outside_untouched("after exit");
    // The client's own files replaced the links.
    for (const char* name : {"netsh_output.txt", "imgui.ini"}) {
        EXPECT_EQ(shell("test -f '" + work.path + "/" + name + "' && test ! -L '" + work.path +
                        "/" + name + "'")
                      .status,
                  0)
            << name;
    }
}

// A service manager's stop, a logout's hangup or Ctrl-C in a terminal end the
// client as its close box does.
TEST_F(AppSession, TerminationSignalTearsDownTheLiveSessionBeforeExitZero) {
    ASSERT_TRUE(start_client());
    connect_in_window();
    if (HasFatalFailure()) {
        return;
    }
    ASSERT_EQ(kill(client->pid(), SIGTERM), 0);
    const std::optional<int> code = client->wait_exit(kGenerous);
    ASSERT_TRUE(code.has_value()) << "still running after SIGTERM\n" << client_output();
    EXPECT_EQ(*code, 0) << client_output();
    expect_host_as_before();
}

// The display goes away under a live session (the X server crashed, the
// remote display's connection broke): the window system ends the process,
// but not before the session is taken down.
TEST_F(AppSession, LostDisplayTearsDownTheLiveSessionBeforeTheProcessEnds) {
    ASSERT_TRUE(start_client());
    connect_in_window();
    if (HasFatalFailure()) {
        return;
    }
    x.reset();  // the test's own connection must not die with the server
    display->kill_now();
    const std::optional<int> code = client->wait_exit(kGenerous);
    ASSERT_TRUE(code.has_value()) << "still running without its display\n" << client_output();
    expect_host_as_before();
}

// Nothing runs after SIGKILL; the next start of the client takes back the
// DNS servers that the killed one gave its adapter, before its window opens.
TEST_F(AppSession, StartAfterAKillTakesBackTheDnsServersOfTheGoneAdapter) {
    ASSERT_TRUE(start_client());
    connect_in_window();
    if (HasFatalFailure()) {
        return;
    }
    ASSERT_EQ(kill(client->pid(), SIGKILL), 0);
    ASSERT_TRUE(client->wait_exit(kGenerous).has_value());
    ASSERT_TRUE(wait_until([] { return !link_exists("VududuVAR"); }));
    // The server takes the killed client's window away (a new one may get
    // the same number).
    ASSERT_TRUE(wait_until([&] { return x->wait_for_window(kTitle, 0ms) == 0; }));
    // The pointer off the place where Connect will be, so the new panel shows
    // its buttons as they are when nothing hovers over them.
    TARN_MUST("DISPLAY=" + display->display() + " xdotool mousemove 0 0");
    EXPECT_FALSE(file_has(dns_log, "-d VududuVAR")) << read_file(dns_log);

    ASSERT_TRUE(start_client());
    EXPECT_TRUE(file_has(dns_log, "-d VududuVAR\nwindow hidden\n")) << read_file(dns_log);
    x->request_close(window);
    const std::optional<int> code = client->wait_exit(kGenerous);
    ASSERT_TRUE(code.has_value()) << client_output();
    EXPECT_EQ(*code, 0);
    // Taken back once only.
    const std::string log = read_file(dns_log);
    EXPECT_EQ(log.find("-d VududuVAR"), log.rfind("-d VududuVAR")) << log;
    // What the kill left on the host besides is the host route to the
    // server, which the test removes.
    shell(std::string("ip route flush ") + kServer + "/32");
}

}  // namespace
}  // namespace tarn::testing
