// The real client on a display of the test's own: its window, its look, its
// close, and its silent exit when there is no display or no GL.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "tests/support/panel_layout.h"
#include "tests/support/test_support.h"
#include "tests/support/x_display.h"

namespace tarn::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kTitle = "Tarn VPN FREE (AES-256 Encryption)";

std::string client_path() {
    const char* dir = std::getenv("TARN_RUNTIME_DIR");
    return std::string(dir != nullptr ? dir : ".") + "/tarn-vpn";
}

bool near(const Rgb& got, const Rgb& want, int tolerance) {
    return std::abs(got.red - want.red) <= tolerance &&
           std::abs(got.green - want.green) <= tolerance &&
           std::abs(got.blue - want.blue) <= tolerance;
}

std::string text(const Rgb& c) {
    return std::to_string(c.red) + "," + std::to_string(c.green) + "," + std::to_string(c.blue);
}

// The clear colour 0.1, 0.1, 0.1 in 8-bit channels.
const Rgb kClear{26, 26, 26};

TEST(AppWindow, OpensDarkAt100x100SizedWithFrameAndClosesWithExitZero) {
    Xvfb server;
    ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";
    XClient x(server.display());
    ASSERT_TRUE(x.ok());
    TempDir work;  // fresh: no earlier "imgui.ini" moves the panel
    Child client(client_path(), work.path, server.display());

    const std::uint64_t window = x.wait_for_window(kTitle, 20s);
    ASSERT_NE(window, 0u) << "no window titled \"" << kTitle << "\"";

    const Rect outer = x.outer_geometry(window);
    EXPECT_EQ(outer.x, 100);
    EXPECT_EQ(outer.y, 100);
    EXPECT_EQ(outer.width, 500);
    EXPECT_EQ(outer.height, 300);

    // The panel where the library first puts a new window (60,60), in the dark
    // style: a focused title bar of (0.16, 0.29, 0.48) and a body of
    // (0.06, 0.06, 0.06) at 0.94 over the clear colour. A new window shows
    // from its second frame on, so wait for it.
    const Rgb kTitleBar{41, 74, 122};
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!near(x.pixel(window, 240, 64), kTitleBar, 2) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    const Rgb title = x.pixel(window, 240, 64);
    const Rgb body = x.pixel(window, 63, 200);
    EXPECT_TRUE(near(title, kTitleBar, 2)) << "title bar " << text(title);
    EXPECT_TRUE(near(body, Rgb{16, 16, 16}, 2)) << "panel body " << text(body);
    // Around the panel, the clear colour.
    for (const auto& [px, py] : {std::pair{2, 2}, std::pair{497, 297}, std::pair{497, 2}}) {
        EXPECT_TRUE(near(x.pixel(window, px, py), kClear, 1))
            << px << "," << py << ": " << text(x.pixel(window, px, py));
    }

    x.request_close(window);
    const std::optional<int> code = client.wait_exit(20s);
    ASSERT_TRUE(code.has_value()) << "still running after WM_DELETE_WINDOW";
    EXPECT_EQ(*code, 0);
    // The shut-down ran to its end: the library kept the panel's place in
    // the working directory.
    EXPECT_NE(read_file(work.path + "/imgui.ini").find("[Window][VPN Control Panel]"),
              std::string::npos);
}

TEST(AppWindow, KeepsItsOuterGeometryUnderAWindowManager) {
    // The frame that a window manager adds is part of the 500x300.
    const char* kWindowManager = "/usr/bin/openbox";
    if (access(kWindowManager, X_OK) != 0) {
        if (skips_forbidden()) {
            FAIL() << "needs the openbox package; CI=true forbids skipping";
        }
        GTEST_SKIP() << "needs the openbox package";
    }
    Xvfb server;
    ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";
    XClient x(server.display());
    ASSERT_TRUE(x.ok());
    TempDir wm_work;
    Child wm(kWindowManager, wm_work.path, server.display());
    ASSERT_TRUE(x.wait_for_window_manager(20s)) << "openbox did not start";
    TempDir work;
    Child client(client_path(), work.path, server.display());

    const std::uint64_t window = x.wait_for_window(kTitle, 20s);
    ASSERT_NE(window, 0u) << "no window titled \"" << kTitle << "\"";
    // The manager reparents the window into its frame and may settle the
    // frame's place a moment later.
    Rect outer;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    do {
        std::this_thread::sleep_for(50ms);
        outer = x.outer_geometry(window);
    } while ((outer.x != 100 || outer.y != 100) && std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(outer.x, 100);
    EXPECT_EQ(outer.y, 100);
    EXPECT_EQ(outer.width, 500);
    EXPECT_EQ(outer.height, 300);
    const Rect inner = x.inner_geometry(window);
    EXPECT_LT(inner.height, 300) << "no frame: the test proves nothing";

    x.request_close(window);
    const std::optional<int> code = client.wait_exit(20s);
    ASSERT_TRUE(code.has_value()) << "still running after WM_DELETE_WINDOW";
    EXPECT_EQ(*code, 0);
}

// The rightmost column of `r` that holds text-coloured (white) pixels: the
// end of a field's text, or its cursor; -1 when there is none.
int text_end(const Image& image, const Rect& r) {
    for (int x = r.x + r.width - 1; x >= r.x; --x) {
        for (int y = r.y; y < r.y + r.height; ++y) {
            const Rgb c = image.at(x, y);
            if (c.red > 200 && c.green > 200 && c.blue > 200) {
                return x;
            }
        }
    }
    return -1;
}

TEST(AppWindow, EveryKeyTypedIntoTheFieldIsDrawnWithoutFurtherInput) {
    // The loop waits for events between frames: a key must bring its own
    // frame, not wait for the next event or the text cursor's blink.
    if (access("/usr/bin/xdotool", X_OK) != 0) {
        if (skips_forbidden()) {
            FAIL() << "needs the xdotool package; CI=true forbids skipping";
        }
        GTEST_SKIP() << "needs the xdotool package";
    }
    Xvfb server;
    ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";
    XClient x(server.display());
    ASSERT_TRUE(x.ok());
    TempDir work;
    Child client(client_path(), work.path, server.display());
    const std::uint64_t window = x.wait_for_window(kTitle, 20s);
    ASSERT_NE(window, 0u) << "no window titled \"" << kTitle << "\"";
    std::optional<PanelLayout> layout;
    ASSERT_TRUE(eventually([&] {
        layout = find_panel_layout(x.capture(window));
        return layout.has_value();
    })) << "the control panel did not show";
    const Rect field = layout->server_ip_field;
    auto xdotool = [&](const std::string& args) {
        return shell("DISPLAY=" + server.display() + " xdotool " + args).status == 0;
    };
    auto end_of_text = [&] { return text_end(x.capture(window), field); };

    // Into the field; the press and the release each in a frame of their own.
    const Point at = centre(field);
    const int idle_end = end_of_text();
    ASSERT_GE(idle_end, 0) << "the field shows no address";
    ASSERT_TRUE(xdotool("mousemove --window " + std::to_string(window) + " " +
                        std::to_string(at.x) + " " + std::to_string(at.y) + " mousedown 1"));
    ASSERT_TRUE(eventually([&] { return end_of_text() != idle_end; }))
        << "the field showed no cursor";
    ASSERT_TRUE(xdotool("mouseup 1 key End"));

    // Each digit moves the end of the text one glyph (7 pixels) to the right;
    // the cursor's blink moves it a pixel or two. The blink also brings
    // frames, which would draw a key the loop failed to draw for itself, but
    // not before 0.8 s after the cursor reappears. So each key goes in as
    // the cursor reappears and must show well before the next blink.
    for (int i = 0; i < 3; ++i) {
        int shown = -1;
        const int start = end_of_text();
        int last = start;
        ASSERT_TRUE(eventually([&] {
            const int now = end_of_text();
            if (now > last && now < last + 5) {
                shown = now;  // the cursor has just come back
            }
            last = now;
            return shown >= 0;
        })) << "the cursor does not blink";
        const auto reappeared = std::chrono::steady_clock::now();
        ASSERT_TRUE(xdotool("key 5"));
        int drawn = -1;
        while (std::chrono::steady_clock::now() - reappeared < 700ms && drawn < 0) {
            if (end_of_text() >= shown + 5) {
                drawn = end_of_text();
            }
        }
        EXPECT_GE(drawn, shown + 5) << "key " << i + 1 << " was not drawn on its own";
        // Let it show in any case, so the next key starts from it.
        ASSERT_TRUE(eventually([&] { return end_of_text() >= shown + 5; }));
    }

    x.request_close(window);
    const std::optional<int> code = client.wait_exit(20s);
    ASSERT_TRUE(code.has_value()) << "still running after WM_DELETE_WINDOW";
    EXPECT_EQ(*code, 0);
}

TEST(AppWindow, WithoutDisplayExitsOneSilently) {
    TempDir work;
    Child client(client_path(), work.path, "");
    const std::optional<int> code = client.wait_exit(20s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 1);
    EXPECT_EQ(read_file(work.path + "/stdout.txt"), "");
    EXPECT_EQ(read_file(work.path + "/stderr.txt"), "");
}

TEST(AppWindow, WithoutGlExitsOneAndShowsNoWindow) {
    // A display that offers no GL context at all.
    Xvfb server({"-extension", "GLX"});
    ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";
    XClient x(server.display());
    ASSERT_TRUE(x.ok());
    x.watch_maps();
    TempDir work;
    Child client(client_path(), work.path, server.display());
    const std::optional<int> code = client.wait_exit(20s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 1);
    EXPECT_EQ(x.maps_seen(), 0);
    EXPECT_EQ(read_file(work.path + "/stdout.txt"), "");
    EXPECT_EQ(read_file(work.path + "/stderr.txt"), "");
}

}  // namespace
}  // namespace tarn::testing
