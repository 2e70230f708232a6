// What a shell script needs of a display beyond xdotool: a window found by
// its exact title, the control panel's layout read from the window's pixels,
// clicks and typing that wait for the window to take them in, and a close as
// a window manager's close box sends it (WM_DELETE_WINDOW, after which the
// client shuts down in order; `xdotool windowclose` would destroy the window
// under it instead).
//
//   x_window find TITLE SECONDS      prints the window's id
//   x_window layout ID SECONDS       prints the panel layout as shell assignments
//   x_window click ID WIDGET SECONDS presses and releases the first mouse button
//                                    on WIDGET: field, connect or disconnect
//   x_window type ID TEXT SECONDS    selects all in the focused "Server IP" field
//                                    and types TEXT over it
//   x_window close ID                asks the window to close
//
// The display is the one DISPLAY names. Exits 1 when the window or the panel
// does not show up in time or an input is not taken in, 2 on a usage error.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/panel_layout.h"
#include "tests/support/x_display.h"

namespace {

using namespace tarn::testing;

int usage() {
    std::fprintf(stderr,
                 "usage: x_window find TITLE SECONDS | layout ID SECONDS | click ID WIDGET "
                 "SECONDS | type ID TEXT SECONDS | close ID\n");
    return 2;
}

std::chrono::milliseconds seconds_arg(const char* text) {
    return std::chrono::milliseconds(static_cast<long>(std::atof(text) * 1000.0));
}

using SteadyClock = std::chrono::steady_clock;

// Runs `done` until it holds or `timeout` has passed; whether it held.
template <typename Done>
bool wait_until(Done done, std::chrono::milliseconds timeout) {
    const auto deadline = SteadyClock::now() + timeout;
    while (!done()) {
        if (SteadyClock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    return true;
}

// `text` as one word for sh, whatever it holds.
std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

bool xdotool(const std::string& args) {
    return std::system(("xdotool " + args).c_str()) == 0;
}

int packed(const Rgb& c) {
    return (c.red << 16) | (c.green << 8) | c.blue;
}

// The pixels of `r` in the window as it stands, row by row.
std::vector<int> look(XClient& x, std::uint64_t window, const Rect& r) {
    const Image image = x.capture(window);
    std::vector<int> out;
    if (r.x + r.width > image.width || r.y + r.height > image.height) {
        return out;
    }
    for (int y = r.y; y < r.y + r.height; ++y) {
        for (int px = r.x; px < r.x + r.width; ++px) {
            out.push_back(packed(image.at(px, y)));
        }
    }
    return out;
}

// The library reads the input state once per frame, so a press and its
// release in one frame would be lost, and on a loaded machine a frame may
// take long: the release waits until the widget shows the press (a button
// takes its held colour, a text field its cursor).
bool click(XClient& x, std::uint64_t window, const Rect& target,
           std::chrono::milliseconds timeout) {
    const std::vector<int> before = look(x, window, target);
    const Point at = centre(target);
    return xdotool("mousemove --window " + std::to_string(window) + " " + std::to_string(at.x) +
                   " " + std::to_string(at.y) + " mousedown 1") &&
           wait_until(
               [&] {
                   const std::vector<int> now = look(x, window, target);
                   return now.size() == before.size() && now != before;
               },
               timeout) &&
           xdotool("mouseup 1");
}

// Ctrl+A in the focused field, released once the selection shows; then
// `text` typed over the selection, done once the selection has gone.
bool type_over(XClient& x, std::uint64_t window, const Rect& field, const std::string& text,
               std::chrono::milliseconds timeout) {
    const std::vector<int> first = look(x, window, field);
    const std::set<int> unselected(first.begin(), first.end());
    std::set<int> selection;
    auto selection_shows = [&] {
        selection.clear();
        for (int c : look(x, window, field)) {
            if (unselected.count(c) == 0) {
                selection.insert(c);
            }
        }
        return !selection.empty();
    };
    auto selection_gone = [&] {
        const std::vector<int> now = look(x, window, field);
        return !now.empty() &&
               std::none_of(now.begin(), now.end(), [&](int c) { return selection.count(c) != 0; });
    };
    return xdotool("keydown ctrl+a") && wait_until(selection_shows, timeout) &&
           xdotool("keyup ctrl+a") && xdotool("type --delay 20 " + quoted(text)) &&
           wait_until(selection_gone, timeout);
}

std::optional<PanelLayout> wait_for_layout(XClient& x, std::uint64_t window,
                                           std::chrono::milliseconds timeout) {
    std::optional<PanelLayout> layout;
    // A new panel shows from its second frame on.
    wait_until(
        [&] {
            layout = find_panel_layout(x.capture(window));
            return layout.has_value();
        },
        timeout);
    return layout;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        return usage();
    }
    const std::string command = argv[1];
    const char* display = std::getenv("DISPLAY");
    XClient x(display != nullptr ? display : "");
    if (!x.ok()) {
        std::fprintf(stderr, "x_window: cannot open display\n");
        return 1;
    }

    if (command == "find" && argc == 4) {
        const std::uint64_t window = x.wait_for_window(argv[2], seconds_arg(argv[3]));
        if (window == 0) {
            std::fprintf(stderr, "x_window: no window titled \"%s\"\n", argv[2]);
            return 1;
        }
        std::printf("%llu\n", static_cast<unsigned long long>(window));
        return 0;
    }

    const std::uint64_t window = std::strtoull(argv[2], nullptr, 0);
    const bool acts = command == "click" || command == "type";
    if ((command == "layout" && argc == 4) || (acts && argc == 5)) {
        const std::chrono::milliseconds timeout = seconds_arg(argv[argc - 1]);
        // The pointer stays where the last click left it, and a hovered
        // button has another colour than its neighbour: off the panel, the
        // next frame shows every widget at rest.
        if (command == "click" &&
            !xdotool("mousemove --window " + std::to_string(window) + " 1 1")) {
            return 1;
        }
        const std::optional<PanelLayout> layout = wait_for_layout(x, window, timeout);
        if (!layout) {
            std::fprintf(stderr, "x_window: no control panel in window %s\n", argv[2]);
            return 1;
        }
        if (command == "layout") {
            std::printf("%s", shell_assignments(*layout).c_str());
            return 0;
        }
        if (command == "type") {
            if (!type_over(x, window, layout->server_ip_field, argv[3], timeout)) {
                std::fprintf(stderr, "x_window: the field did not take \"%s\"\n", argv[3]);
                return 1;
            }
            return 0;
        }
        const std::string widget = argv[3];
        const Rect* target = widget == "field"        ? &layout->server_ip_field
                             : widget == "connect"    ? &layout->connect_button
                             : widget == "disconnect" ? &layout->disconnect_button
                                                      : nullptr;
        if (target == nullptr) {
            return usage();
        }
        if (!click(x, window, *target, timeout)) {
            std::fprintf(stderr, "x_window: %s showed no press\n", argv[3]);
            return 1;
        }
        return 0;
    }
    if (command == "close" && argc == 3) {
        x.request_close(window);
        return 0;
    }
    return usage();
}
