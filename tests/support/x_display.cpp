/*
 * Starts and stops the processes a display test needs and talks to an X server for it. Xvfb forks
 * the server with -displayfd and reads the display number it writes to a pipe. Child forks a
 * program into a working directory with DISPLAY set. Both are ended through stop(), which sends
 * SIGTERM, polls waitpid through reap and sends SIGKILL after five seconds. XClient keeps one Xlib
 * connection in Impl and polls it: it counts MapNotify events after watch_maps, searches the
 * window tree for a title, reads geometry and pixels, and posts WM_DELETE_WINDOW; callers check
 * ok() first, since the other calls use the display as it stands.
 */
#include "tests/support/x_display.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace tarn::testing {

namespace {

using SteadyClock = std::chrono::steady_clock;

// How long Xvfb has to write its display number before the constructor gives up.
constexpr auto kServerStartTimeout = std::chrono::seconds(10);
// The pause between polls in reap, wait_for_window and wait_for_window_manager.
constexpr auto kPollStep = std::chrono::milliseconds(20);

// Blocks until the child has ended or the time is up; true when reaped.
bool reap(pid_t pid, std::chrono::milliseconds timeout, int* status) {
    const auto deadline = SteadyClock::now() + timeout;
    for (;;) {
        const pid_t r = waitpid(pid, status, WNOHANG);
        // EINTR polls again; any other error, such as ECHILD for a pid already reaped, ends at
        // once with false.
        if (r == pid || (r < 0 && errno != EINTR)) {
            return r == pid;
        }
        if (SteadyClock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(kPollStep);
    }
}

void stop(pid_t pid) {
    int status = 0;
    // SIGTERM first lets the program shut down in order.
    kill(pid, SIGTERM);
    if (!reap(pid, std::chrono::seconds(5), &status)) {
        // SIGKILL cannot be caught, so the blocking waitpid returns.
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
}

}  // namespace

Xvfb::Xvfb(const std::vector<std::string>& extra_args) {
    int fds[2];
    if (pipe(fds) != 0) {
        return;
    }
    // The write end's number goes on Xvfb's command line; pipe() does not set close-on-exec, so
    // Xvfb still holds that descriptor after execvp.
    const std::string fd_text = std::to_string(fds[1]);
    std::vector<std::string> args = {"Xvfb", "-displayfd",  fd_text,     "-screen",
                                     "0",    "1024x768x24", "-nolisten", "tcp"};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    std::vector<char*> argv;
    // argv points into the strings of args, which stay alive through execvp in the child.
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    pid_ = fork();
    if (pid_ == 0) {
        close(fds[0]);
        // Xvfb's own output is thrown away so it does not mix with the test's.
        const int null_fd = open("/dev/null", O_RDWR);
        dup2(null_fd, STDOUT_FILENO);
        dup2(null_fd, STDERR_FILENO);
        execvp("Xvfb", argv.data());
        // 127 is the status left when Xvfb cannot be executed.
        _exit(127);
    }
    // The parent drops its write end so read() sees end of file if Xvfb exits without writing,
    // instead of waiting out the deadline.
    close(fds[1]);
    if (pid_ < 0) {
        close(fds[0]);
        return;
    }
    // The server writes its display number and a newline once it accepts
    // clients.
    std::string number;
    const auto deadline = SteadyClock::now() + kServerStartTimeout;
    while (SteadyClock::now() < deadline) {
        pollfd p{fds[0], POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) {
            continue;
        }
        char c = 0;
        // End of file, an error or the newline ends the number: "12\n" gives "12", and display_
        // becomes ":12".
        if (read(fds[0], &c, 1) != 1 || c == '\n') {
            break;
        }
        number.push_back(c);
    }
    close(fds[0]);
    // With no number display_ stays empty; a server that is still running is stopped by the
    // destructor.
    if (!number.empty()) {
        display_ = ":" + number;
    }
}

Xvfb::~Xvfb() {
    if (pid_ > 0) {
        stop(pid_);
    }
}

void Xvfb::kill_now() {
    if (pid_ > 0) {
        int status = 0;
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        // -1 keeps the destructor from signalling a pid that has been reaped and may be reused.
        pid_ = -1;
    }
}

Child::Child(const std::string& program, const std::string& workdir, const std::string& display) {
    pid_ = fork();
    // The parent, and a failed fork (-1), return here; only the child goes on.
    if (pid_ != 0) {
        return;
    }
    if (chdir(workdir.c_str()) != 0) {
        // 126 tells a failed chdir apart from a failed exec (127).
        _exit(126);
    }
    // These names are relative, so the files land in workdir after the chdir.
    const int out = open("stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    if (display.empty()) {
        unsetenv("DISPLAY");
    } else {
        setenv("DISPLAY", display.c_str(), 1);
    }
    // execl does not search PATH, so program must be a path; the environment is inherited with
    // only DISPLAY changed.
    execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    _exit(127);
}

Child::~Child() {
    if (pid_ > 0 && !reaped_) {
        stop(pid_);
    }
}

std::optional<int> Child::wait_exit(std::chrono::milliseconds timeout) {
    int status = 0;
    // Nothing when there is no child, it was reaped already, or it is still running at the
    // timeout.
    if (pid_ <= 0 || reaped_ || !reap(pid_, timeout, &status)) {
        return std::nullopt;
    }
    // From here on the destructor leaves the child alone.
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct XClient::Impl {
    Display* display = nullptr;
    // The count grows across calls to maps_seen and is never reset.
    int maps = 0;
};

XClient::XClient(const std::string& display) : impl_(std::make_unique<Impl>()) {
    impl_->display = XOpenDisplay(display.c_str());
}

XClient::~XClient() {
    if (impl_->display != nullptr) {
        XCloseDisplay(impl_->display);
    }
}

bool XClient::ok() const {
    return impl_->display != nullptr;
}

void XClient::watch_maps() {
    Display* d = impl_->display;
    // SubstructureNotifyMask on the root reports maps of the root's direct children, the top-level
    // windows.
    XSelectInput(d, DefaultRootWindow(d), SubstructureNotifyMask);
    // XSync makes sure the server has the selection before the test acts.
    XSync(d, False);
}

int XClient::maps_seen() {
    Display* d = impl_->display;
    // XSync waits for the server, so events caused by earlier requests are queued before they are
    // counted.
    XSync(d, False);
    while (XPending(d) > 0) {
        XEvent e;
        XNextEvent(d, &e);
        if (e.type == MapNotify) {
            ++impl_->maps;
        }
    }
    return impl_->maps;
}

namespace {

std::string window_title(Display* d, ::Window w) {
    const Atom net_wm_name = XInternAtom(d, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    std::string title;
    // The length 1024 is counted in 32-bit units, so titles up to 4096 bytes are read whole.
    if (XGetWindowProperty(d, w, net_wm_name, 0, 1024, False, utf8, &type, &format, &count, &after,
                           &data) == Success &&
        data != nullptr) {
        // With format 8, count is the number of bytes.
        title.assign(reinterpret_cast<char*>(data), count);
        XFree(data);
        return title;
    }
    char* name = nullptr;
    if (XFetchName(d, w, &name) != 0 && name != nullptr) {
        title = name;
        XFree(name);
    }
    return title;
}

// Depth-first search of the tree under `w` for a viewable window of that title.
::Window find_titled(Display* d, ::Window w, const std::string& title) {
    XWindowAttributes attrs;
    // IsViewable holds only when the window and all its ancestors are mapped.
    if (XGetWindowAttributes(d, w, &attrs) != 0 && attrs.map_state == IsViewable &&
        window_title(d, w) == title) {
        return w;
    }
    ::Window root = 0;
    ::Window parent = 0;
    ::Window* children = nullptr;
    unsigned int count = 0;
    ::Window found = 0;
    if (XQueryTree(d, w, &root, &parent, &children, &count) != 0) {
        // The search stops at the first match, taking children in the order XQueryTree returns
        // them.
        for (unsigned int i = 0; i < count && found == 0; ++i) {
            found = find_titled(d, children[i], title);
        }
        if (children != nullptr) {
            XFree(children);
        }
    }
    return found;
}

}  // namespace

std::uint64_t XClient::wait_for_window(const std::string& title,
                                       std::chrono::milliseconds timeout) {
    Display* d = impl_->display;
    const auto deadline = SteadyClock::now() + timeout;
    for (;;) {
        XSync(d, False);
        // The whole tree is searched again on each pass, so a window mapped between passes is
        // found on the next.
        if (const ::Window w = find_titled(d, DefaultRootWindow(d), title)) {
            return w;
        }
        if (SteadyClock::now() >= deadline) {
            return 0;
        }
        std::this_thread::sleep_for(kPollStep);
    }
}

bool XClient::wait_for_window_manager(std::chrono::milliseconds timeout) {
    Display* d = impl_->display;
    const Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
    const auto deadline = SteadyClock::now() + timeout;
    for (;;) {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        const bool found =
            XGetWindowProperty(d, DefaultRootWindow(d), check, 0, 1, False, XA_WINDOW, &type,
                               &format, &count, &after, &data) == Success &&
            count == 1;
        if (data != nullptr) {
            XFree(data);
        }
        if (found) {
            return true;
        }
        if (SteadyClock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(kPollStep);
    }
}

Rect XClient::inner_geometry(std::uint64_t window) {
    XWindowAttributes attrs;
    XGetWindowAttributes(impl_->display, window, &attrs);
    // x and y are relative to the parent, which is the window manager's frame when there is one.
    return Rect{attrs.x, attrs.y, attrs.width, attrs.height};
}

Rect XClient::outer_geometry(std::uint64_t window) {
    Display* d = impl_->display;
    ::Window top = window;
    for (;;) {
        ::Window root = 0;
        ::Window parent = 0;
        ::Window* children = nullptr;
        unsigned int count = 0;
        if (XQueryTree(d, top, &root, &parent, &children, &count) == 0) {
            break;
        }
        if (children != nullptr) {
            XFree(children);
        }
        // A window whose parent is the root is the top-level one.
        if (parent == root) {
            break;
        }
        top = parent;
    }
    XWindowAttributes attrs;
    XGetWindowAttributes(d, top, &attrs);
    const int border = attrs.border_width;
    // The border lies outside width and height: an 800x600 frame with a 1-pixel border gives
    // 802x602.
    return Rect{attrs.x, attrs.y, attrs.width + 2 * border, attrs.height + 2 * border};
}

namespace {

// A TrueColor visual, as Xvfb's 24-bit screen has: the masks say where each
// channel sits.
int channel(unsigned long pixel, unsigned long mask) {
    int shift = 0;
    // shift counts the mask's trailing zeros: mask 0xff0000 gives 16, so pixel 0x336699 yields red
    // 0x33.
    while (mask != 0 && (mask & 1) == 0) {
        mask >>= 1;
        ++shift;
    }
    // The & 0xff takes 8 bits per channel, as on a 24-bit screen.
    return static_cast<int>((pixel >> shift) & 0xff);
}

Rgb colour(const XImage* image, unsigned long pixel) {
    return Rgb{channel(pixel, image->red_mask), channel(pixel, image->green_mask),
               channel(pixel, image->blue_mask)};
}

}  // namespace

Rgb XClient::pixel(std::uint64_t window, int x, int y) {
    Display* d = impl_->display;
    XImage* image = XGetImage(d, window, x, y, 1, 1, AllPlanes, ZPixmap);
    if (image == nullptr) {
        // -1 in every channel marks a pixel that could not be read, such as one outside the
        // window.
        return Rgb{-1, -1, -1};
    }
    const Rgb rgb = colour(image, XGetPixel(image, 0, 0));
    XDestroyImage(image);
    return rgb;
}

Image XClient::capture(std::uint64_t window) {
    Display* d = impl_->display;
    Image out;
    XWindowAttributes attrs;
    if (XGetWindowAttributes(d, window, &attrs) == 0) {
        return out;
    }
    XImage* image = XGetImage(d, window, 0, 0, static_cast<unsigned>(attrs.width),
                              static_cast<unsigned>(attrs.height), AllPlanes, ZPixmap);
    if (image == nullptr) {
        return out;
    }
    out.width = attrs.width;
    out.height = attrs.height;
    // Row by row, matching Image::at's y * width + x.
    out.pixels.reserve(static_cast<std::size_t>(out.width) * static_cast<std::size_t>(out.height));
    for (int y = 0; y < out.height; ++y) {
        for (int x = 0; x < out.width; ++x) {
            out.pixels.push_back(colour(image, XGetPixel(image, x, y)));
        }
    }
    XDestroyImage(image);
    return out;
}

void XClient::request_close(std::uint64_t window) {
    Display* d = impl_->display;
    XEvent e;
    // Zeroed so the fields left unset read as zero.
    std::memset(&e, 0, sizeof e);
    e.xclient.type = ClientMessage;
    e.xclient.window = window;
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    // data.l[0] names the protocol asked for; data.l[1] is its timestamp.
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the event goes to the client that created the window.
    XSendEvent(d, window, False, NoEventMask, &e);
    // XFlush sends the event without waiting for the server.
    XFlush(d);
}

}  // namespace tarn::testing
