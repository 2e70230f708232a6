#pragma once
// A display of the test's own (Xvfb on a number the server picks itself, so
// tests run in parallel), the client started on it as a child process, and
// what a test needs to see and do there: find a window by title, read its
// geometry and pixels, and close it as a window manager's close box does.
//
// Xlib stays inside x_display.cpp: its macros (None, Status, Bool, ...) would
// collide with other headers.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarn::testing {

// An Xvfb server, stopped and reaped when the object goes.
class Xvfb {
  public:
    // `extra_args` go on Xvfb's command line (e.g. "-extension", "GLX").
    explicit Xvfb(const std::vector<std::string>& extra_args = {});
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    // ":N", or empty when the server did not come up.
    const std::string& display() const { return display_; }
    // Kills the server at once, as a crash would, and reaps it: every client
    // loses its connection.
    void kill_now();

  private:
    pid_t pid_ = -1;
    std::string display_;
};

// A program run in `workdir` with DISPLAY set to `display` (unset when
// empty); its standard output and error go to "stdout.txt" and "stderr.txt"
// there. Killed and reaped when the object goes, unless it has ended.
class Child {
  public:
    Child(const std::string& program, const std::string& workdir, const std::string& display);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    // The exit code once it has ended within `timeout`; -1 when it ended by a
    // signal; nothing when it is still running.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);

  private:
    pid_t pid_ = -1;
    bool reaped_ = false;
};

struct Rgb {
    int red = 0;
    int green = 0;
    int blue = 0;
};

struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// A window's client area as it stood at one moment, row by row.
struct Image {
    int width = 0;
    int height = 0;
    std::vector<Rgb> pixels;

    Rgb at(int x, int y) const {
        return pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                      static_cast<std::size_t>(x)];
    }
};

// A connection to the display, as a test's eyes and hands.
class XClient {
  public:
    explicit XClient(const std::string& display);
    ~XClient();
    XClient(const XClient&) = delete;
    XClient& operator=(const XClient&) = delete;

    bool ok() const;

    // Starts noting windows mapped anywhere on the screen from now on.
    void watch_maps();
    // How many windows were mapped since watch_maps().
    int maps_seen();

    // Waits up to `timeout` for a window manager that speaks the extended
    // window-manager hints; true once one runs.
    bool wait_for_window_manager(std::chrono::milliseconds timeout);

    // A mapped window whose title (_NET_WM_NAME or WM_NAME) is `title`,
    // waited for up to `timeout`; 0 when none appeared.
    std::uint64_t wait_for_window(const std::string& title, std::chrono::milliseconds timeout);
    // The outer rectangle on the screen: the window's top-level ancestor
    // (a window manager's frame, or the window itself without one).
    Rect outer_geometry(std::uint64_t window);
    // The size of the window itself, without any frame.
    Rect inner_geometry(std::uint64_t window);
    // The colour of one pixel of the window's client area.
    Rgb pixel(std::uint64_t window, int x, int y);
    // The whole client area at once; empty when the window cannot be read.
    Image capture(std::uint64_t window);
    // Sends WM_PROTOCOLS / WM_DELETE_WINDOW, what a close box sends.
    void request_close(std::uint64_t window);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tarn::testing
