// What a shell script needs of a display beyond xdotool: a window found by
// its exact title, the control panel's layout read from the window's pixels,
// and a close as a window manager's close box sends it (WM_DELETE_WINDOW,
// after which the client shuts down in order; `xdotool windowclose` would
// destroy the window under it instead).
//
//   x_window find TITLE SECONDS     prints the window's id
//   x_window layout ID SECONDS      prints the panel layout as shell assignments
//   x_window close ID               asks the window to close
//
// The display is the one DISPLAY names. Exits 1 when the window or the panel
// does not show up in time, 2 on a usage error.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "tests/support/panel_layout.h"
#include "tests/support/x_display.h"

namespace {

using namespace tarn::testing;

int usage() {
    std::fprintf(stderr, "usage: x_window find TITLE SECONDS | layout ID SECONDS | close ID\n");
    return 2;
}

std::chrono::milliseconds seconds_arg(const char* text) {
    return std::chrono::milliseconds(static_cast<long>(std::atof(text) * 1000.0));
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
    if (command == "layout" && argc == 4) {
        // A new panel shows from its second frame on.
        const auto deadline = std::chrono::steady_clock::now() + seconds_arg(argv[3]);
        for (;;) {
            if (const auto layout = find_panel_layout(x.capture(window))) {
                std::printf("%s", shell_assignments(*layout).c_str());
                return 0;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                std::fprintf(stderr, "x_window: no control panel in window %s\n", argv[2]);
                return 1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    if (command == "close" && argc == 3) {
        x.request_close(window);
        return 0;
    }
    return usage();
}
